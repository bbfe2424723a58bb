#pragma once
// Where the tests step into a replacement of a store file
// (UpdaterStore_ReplaceFile, UpdaterStoreFile.h), to fail or stop it between
// the written temporary and the rename.

// Called with the temporary's path once it is written and synced, just
// before the rename. Returning false abandons the replacement as a failed
// rename would. Null (the default) installs no hook.
typedef bool (*UpdaterStoreReplaceHook)(const char* tempPath, void* ref);
void UpdaterStore_SetReplaceHook(UpdaterStoreReplaceHook hook, void* ref);
