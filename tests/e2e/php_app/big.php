<?php
// A large body in many writes.
header('Content-Type: application/octet-stream');
$n = (int)($_GET['kb'] ?? 1024);
$chunk = str_repeat('abcdefghijklmnop', 64);
for ($i = 0; $i < $n; $i++) echo $chunk;
