<?php
// Many and long response header fields, and a status of its own.
header('Status: 201 Made Here');
for ($i = 0; $i < 50; $i++) header("X-Big-$i: " . str_repeat('v', 1000));
header('X-Last: end');
echo "headers";
