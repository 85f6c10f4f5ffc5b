// The index layer's registration list (see engine/base/kernel/pkg.h): a
// program that links the index layer, and nothing above it, calls
// ZelIndexPackages() once before UTL_init.
#ifndef ZEL_ENGINE_INDEX_INDEX_PKGS_H
#define ZEL_ENGINE_INDEX_INDEX_PKGS_H

// Registers the storage layer's packages, then every index package. Runs
// once per process.
void ZelIndexPackages();

#endif  // ZEL_ENGINE_INDEX_INDEX_PKGS_H
