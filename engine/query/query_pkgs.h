// The query layer's registration list (see engine/base/kernel/pkg.h): a
// program that links the query layer, and nothing above it, calls
// ZelQueryPackages() once before UTL_init.
#ifndef ZEL_ENGINE_QUERY_QUERY_PKGS_H
#define ZEL_ENGINE_QUERY_QUERY_PKGS_H

// Registers the index layer's packages, then every query package. Runs
// once per process.
void ZelQueryPackages();

#endif  // ZEL_ENGINE_QUERY_QUERY_PKGS_H
