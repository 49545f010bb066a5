// Registry store: typed values under keys in one INI-like text file.
//
// Callers use the two key-path entries below; each builds a handle, does one
// lookup or one update and releases everything before it returns.
#ifndef VANTIX_REGISTRY_H
#define VANTIX_REGISTRY_H

#include "stdtypes.h"

// Reads the value named by pszFullKey ("KEY\PATH=ValueName") into pData,
// at most sDataMax bytes, with a NUL behind the data when there is room.
// 0 on success; 2 (ENOENT) or 61 (ENODATA) when the key or value is missing;
// 0xFFFFFFFF when the file ends inside the value; otherwise a system error.
ErrorType GetRegData(char* pszFullKey, Pointer pData, Index sDataMax);

// Stores sData bytes from pData under pszFullKey, replacing the registry
// file whole. 0 on success, otherwise a system error number or 0xFFFFFFFF
// (the writers' semaphore was not obtained in time).
ErrorType SetRegData(char* pszFullKey, Pointer pData, Quad sData);

#endif
