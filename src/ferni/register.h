// Registration at process start. Registries (modules, directives, global
// options) are filled from static initialisers in the .cc file that defines
// what they register; module folders are linked whole, so the initialisers
// are kept. Every registration macro builds on FERNI_REGISTER.
#pragma once

// Runs the statement once while the process starts.
#define FERNI_REGISTER(...) FERNI_REGISTER_I(__COUNTER__, __VA_ARGS__)
#define FERNI_REGISTER_I(n, ...) FERNI_REGISTER_II(n, __VA_ARGS__)
#define FERNI_REGISTER_II(n, ...)                                \
  [[maybe_unused]] static const bool ferni_registered_##n = [] { \
    __VA_ARGS__;                                                 \
    return true;                                                 \
  }()
