<?php
// A multipart upload: the file's size and digest.
header('Content-Type: application/json');
$f = $_FILES['file'] ?? null;
echo json_encode(['name' => $f ? $f['name'] : null, 'size' => $f ? $f['size'] : null,
                  'md5' => $f ? md5_file($f['tmp_name']) : null, 'field' => $_POST['field'] ?? null]);
