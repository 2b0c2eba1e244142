// This process's id, as the libraries use it to tell their own transports
// from those a fork inherited, without a system call each time: it is read
// once, and read again in the child of every fork (pthread_atfork). A child
// made otherwise (a raw clone) that calls the verbs is not supported.
//
// Thread-safety: may be called from any thread.
#ifndef KX_LIB_PROCESS_ID_H
#define KX_LIB_PROCESS_ID_H

#include <sys/types.h>

namespace kx::lib {

pid_t this_process();

}  // namespace kx::lib

#endif  // KX_LIB_PROCESS_ID_H
