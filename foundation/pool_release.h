// The string and list pools keep their memory for the life of the program.
// Builds with PHONE_RELEASE_POOLS_AT_EXIT give it back when the program ends,
// so that leak checkers see only real leaks.
#ifndef FOUNDATION_POOL_RELEASE_H
#define FOUNDATION_POOL_RELEASE_H

#ifdef PHONE_RELEASE_POOLS_AT_EXIT
// Runs `release` once when the program exits (registering twice is harmless).
void register_pool_release(void (*release)());
#else
inline void register_pool_release(void (*)()) {}
#endif

#endif
