/* Stand-in for SDL2, which the loader uses only to play a beep.  The test
   equipment has no sound: opening the audio device always fails, so the
   beep is silent and nothing else changes. */
#ifndef OS2_LOADER_SDL_STUB_H
#define OS2_LOADER_SDL_STUB_H
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Every audio and thread call ignores its arguments, with initialisation, opening and thread
   creation reporting failure, while the delay and tick count really work through POSIX. */
typedef uint8_t Uint8;
typedef uint32_t Uint32;
typedef uint32_t SDL_AudioDeviceID;
typedef struct SDL_Thread SDL_Thread;
typedef void (*SDL_AudioCallback)(void *userdata, Uint8 *stream, int len);
typedef struct SDL_AudioSpec {
    int freq;
    int format;
    int channels;
    int samples;
    SDL_AudioCallback callback;
} SDL_AudioSpec;

#define SDLCALL
#define SDL_INIT_AUDIO 0x10
#define AUDIO_F32SYS 0x8120
#define SDL_AUDIO_ALLOW_FREQUENCY_CHANGE 1
#define SDL_zero(x) memset(&(x), 0, sizeof(x))
/* The signed difference keeps this right across the 32-bit wrap: a = 5, b = 0xFFFFFFF0 gives -21,
   so b has passed. The two must lie within 2^31 ms. */
#define SDL_TICKS_PASSED(a, b) ((int32_t)((b) - (a)) <= 0)

static inline int SDL_Init(Uint32 flags) { (void)flags; return -1; }
static inline void SDL_QuitSubSystem(Uint32 flags) { (void)flags; }
/* Zero is SDL's failure value, never a valid device; the obtained spec h is left unwritten. */
static inline SDL_AudioDeviceID SDL_OpenAudioDevice(const char *d, int c, const SDL_AudioSpec *w, SDL_AudioSpec *h, int a)
{ (void)d; (void)c; (void)w; (void)h; (void)a; return 0; }
static inline void SDL_CloseAudioDevice(SDL_AudioDeviceID d) { (void)d; }
static inline void SDL_PauseAudioDevice(SDL_AudioDeviceID d, int p) { (void)d; (void)p; }
static inline void SDL_LockAudioDevice(SDL_AudioDeviceID d) { (void)d; }
static inline void SDL_UnlockAudioDevice(SDL_AudioDeviceID d) { (void)d; }
/* Returns null without running fn, so nothing fn would do or release happens. */
static inline SDL_Thread *SDL_CreateThread(int (*fn)(void *), const char *n, void *a) { (void)fn; (void)n; (void)a; return 0; }
static inline void SDL_DetachThread(SDL_Thread *t) { (void)t; }
static inline void SDL_Delay(Uint32 ms) { usleep(ms * 1000u); }
static inline Uint32 SDL_GetTicks(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    /* 2 s and 345678901 ns give 2345; the cast wraps after about 49.7 days. */
    return (Uint32)(ts.tv_sec * 1000u + ts.tv_nsec / 1000000u);
}
#endif
