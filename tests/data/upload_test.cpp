int unused_upload;
