/*
 * Holds two zero-initialised global values and returns each through its own getter.
 */
#include "engine/viza/pexa.h"

int32_t _pexa_gas_trapped = 0;
int64_t _pexa_viza_allocs = 0;

int32_t pexa_was_gas_trapped(void) {
  return _pexa_gas_trapped;
}

int64_t pexa_viza_allocs(void) {
  return _pexa_viza_allocs;
}
