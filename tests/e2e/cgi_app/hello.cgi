#!/bin/sh
# A CGI script run by fcgiwrap.
printf 'Content-Type: text/plain\r\nX-Cgi: yes\r\n\r\n'
printf 'hello cgi %s %s\n' "$QUERY_STRING" "$PATH_INFO"
