// The updater's own version where ReadFileVersion looks for it in our executable: the ELF
// counterpart of the Windows version resource. Linked only into the executable.

// Exactly the version text and its NUL; "used" keeps the otherwise unreferenced array.
[[gnu::used, gnu::section(".norv_version")]] static const char kNorvFileVersion[] =
    NORV_FILE_VERSION;
