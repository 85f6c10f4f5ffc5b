// The interface layer's registration list (see engine/base/kernel/pkg.h):
// a program that links the whole engine calls ZelApiPackages() once before
// UTL_init (the interface's own start-up call does it for its callers).
#ifndef ZEL_ENGINE_API_API_PKGS_H
#define ZEL_ENGINE_API_API_PKGS_H

// Registers the query layer's packages, then every interface package. Runs
// once per process.
void ZelApiPackages();

#endif  // ZEL_ENGINE_API_API_PKGS_H
