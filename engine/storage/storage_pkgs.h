// The storage layer's registration list (see engine/base/kernel/pkg.h):
// a program that links the storage layer, and nothing above it, calls
// ZelStoragePackages() once before UTL_init.
#ifndef ZEL_ENGINE_STORAGE_STORAGE_PKGS_H
#define ZEL_ENGINE_STORAGE_STORAGE_PKGS_H

// Registers the base layer's packages, then containers, databases and the
// message catalogue reader, and the portable-number formatter. Runs once
// per process.
void ZelStoragePackages();

#endif  // ZEL_ENGINE_STORAGE_STORAGE_PKGS_H
