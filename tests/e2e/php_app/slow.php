<?php
// Answers after a pause.
usleep((int)($_GET['ms'] ?? 2000) * 1000);
echo "slept";
