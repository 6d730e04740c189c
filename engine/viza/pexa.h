// Inner loops of the backend's signal processing, on raw caller buffers, with C linkage and
// exported from the executable so that tools loading its symbols can call them.
//
// Contract shared by every routine: pointers come with element counts (signed 64-bit; a count
// below 0 or a null pointer counts as no elements), nothing is allocated, no state is kept
// (state the caller carries goes in and out through pointers), problems are reported through
// the return value. NaN or infinite input samples are read as 0.
// Thread-safe: pure functions; callers own the buffers they pass.
#pragma once

#include <stdint.h>

#if defined(__GNUC__)
#define PEXA_EXPORT __attribute__((visibility("default")))
#else
#define PEXA_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Status words of the family, 0 at load; none of the routines below changes them.
PEXA_EXPORT extern int32_t _pexa_gas_trapped;
PEXA_EXPORT extern int64_t _pexa_viza_allocs;

PEXA_EXPORT int32_t pexa_was_gas_trapped(void);
PEXA_EXPORT int64_t pexa_viza_allocs(void);

// Level of the speech band: the first-order high-pass y0 = 0, yn = 0.944 (yn-1 + xn - xn-1),
// root of the sum of the n - 1 filtered squares over n (over n - 1 with `always_filter`).
// Fewer than 16 samples without the flag: the plain root mean square. n <= 0 gives 0; one
// sample gives its magnitude, or 0 with the flag.
PEXA_EXPORT float zelo_pexa_speech_band_rms_f32(const float* samples, int64_t n,
                                                int32_t always_filter);

// Index at which to cut a long utterance: the quietest stretch of the high-passed envelope
// between min_sec and max_sec (and past the first third, and 0.28 s before the end). Returns n
// when there is no room for a search, when sample_rate is 0 or the seconds are NaN, or when
// `scratch` holds fewer values than the search range.
PEXA_EXPORT int64_t zelo_pexa_find_valley_split_f32(const float* samples, int64_t n, float* scratch,
                                                    int64_t scratch_len, uint64_t sample_rate,
                                                    double min_sec, double max_sec);

// Streaming linear resampling to 16 kHz (step = input rate / 16000). The caller keeps the
// position, the carried last sample and the has-carry flag between calls, so consecutive blocks
// join without gaps or repeats. Returns the samples written; 0 for no input; -1 when a state
// count is below 1 or the step is not a positive finite number. With |step - 1| < 1e-6 the input
// is copied and the state left alone. A non-zero `clamp` limits the output to [-1, 1].
PEXA_EXPORT int64_t zelo_pexa_resample_linear_16k_f32(const float* input, int64_t input_count,
                                                      float* output, int64_t output_capacity,
                                                      double* position, int64_t position_count,
                                                      float* carry, int64_t carry_count,
                                                      double step, int32_t* has_carry,
                                                      int64_t has_carry_count, int32_t clamp);

// FNV-1a over every fourth word of each chunk of 3200 words. Returns k; 0 for k <= 0; -1 when the
// input holds fewer than 3200 k words or the output fewer than k.
PEXA_EXPORT int64_t zelo_pexa_mel_chunk_hashes_u64(const uint64_t* words, int64_t word_count,
                                                   int64_t k, uint64_t* hashes, int64_t capacity);

// out[i] = re[i]^2 + im[i]^2 for i below the smallest of the three counts, which is returned.
PEXA_EXPORT int64_t zelo_pexa_complex_mag_sq_f32(const float* re, int64_t re_count, const float* im,
                                                 int64_t im_count, float* out, int64_t capacity);

// out[i] = mic[i] - gain ref[i] over the smallest of the three counts m; returns the Pearson
// correlation (at least 0) of the 10 ms frame levels of mic and ref, or 0 when m < 640. The
// output may be the same buffer as mic or ref. A non-finite gain is read as 0.
PEXA_EXPORT float zelo_pexa_aec_envelope_and_subtract_f32(const float* mic, int64_t mic_count,
                                                          const float* ref, int64_t ref_count,
                                                          float* out, int64_t capacity, float gain);

// Emphasis in [0, 1]: how far the loudest 50 ms window (or the whole speech-band level) rises
// above the baseline (at least 0.01; NaN reads as 0.01). Writes the speech-band level to
// *level_out when level_capacity >= 1. n < 1: level 0, emphasis 0.
PEXA_EXPORT float zelo_pexa_prosody_emphasis_f32(const float* samples, int64_t n, float* level_out,
                                                 int64_t level_capacity, float baseline);

#ifdef __cplusplus
}  // extern "C"
#endif
