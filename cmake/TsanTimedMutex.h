// Forced into every file of a ThreadSanitizer build. The sanitizer of this
// compiler does not see pthread_mutex_clocklock, which libstdc++'s
// timed_mutex uses for waits on the steady clock: it would take every such
// lock for none held and report the data it guards as raced. Without the
// macro, those waits go through pthread_mutex_timedlock, which it sees.
#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
