// The unit that compiles a precompiled header (see cmake/vpntolvek.cmake).
