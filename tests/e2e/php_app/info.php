<?php
// The CGI variables the server passed, as JSON.
header('Content-Type: application/json');
$keys = ['SCRIPT_NAME', 'SCRIPT_FILENAME', 'PATH_INFO', 'PATH_TRANSLATED', 'DOCUMENT_ROOT', 'DOCUMENT_URI',
         'REQUEST_URI', 'QUERY_STRING', 'REQUEST_METHOD', 'CONTENT_TYPE', 'CONTENT_LENGTH', 'SERVER_NAME',
         'SERVER_PORT', 'SERVER_PROTOCOL', 'SERVER_SOFTWARE', 'REMOTE_ADDR', 'REQUEST_SCHEME', 'GATEWAY_INTERFACE',
         'HTTP_X_TEST', 'HTTP_PROXY', 'APP_SECRET', 'APP_HOST'];
$out = [];
foreach ($keys as $k) {
    if (isset($_SERVER[$k])) $out[$k] = $_SERVER[$k];
}
$out['body_md5'] = md5(file_get_contents('php://input'));
echo json_encode($out);
