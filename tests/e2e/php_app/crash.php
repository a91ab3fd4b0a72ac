<?php
// Fails mid-output in the way asked.
header('Content-Type: text/plain');
echo str_repeat("partial output\n", 10);
flush();
switch ($_GET['how'] ?? 'exit') {
    case 'exit': exit(3);
    case 'fatal': undefined_function_here();
    case 'kill': posix_kill(getmypid(), 9);
    case 'stderr': error_log("something to stderr"); echo "done"; break;
}
