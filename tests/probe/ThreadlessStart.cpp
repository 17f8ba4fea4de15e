// Loads, starts, stops and unloads the built module as the host does, in a process where no
// thread can start: run as root it becomes nobody, and it allows its user no further process
// (RLIMIT_NPROC 0), so each thread start fails in the kernel, not through a seam. It prints
// what StartWork and StopWork returned; the host's log goes to standard error.
//
//   threadlessstart <libTalvex.so>     exit 0 when the module was started and stopped,
//                                      3 when a thread could start all the same
#include <dlfcn.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "host/IModuleBase.h"
#include "hostagent/hostlib/HostAgent.h"

namespace {

void* DoNothing(void*)
{
    return nullptr;
}

bool BecomeNobody()
{
    if (geteuid() != 0) {
        return true;
    }
    const passwd* pUser = getpwnam("nobody");
    return pUser != nullptr && setgroups(0, nullptr) == 0 && setresgid(pUser->pw_gid, pUser->pw_gid, pUser->pw_gid) == 0 &&
           setresuid(pUser->pw_uid, pUser->pw_uid, pUser->pw_uid) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 2;
    }
    const rlimit none = {0, 0};
    if (!BecomeNobody() || setrlimit(RLIMIT_NPROC, &none) != 0) {
        perror("no thread limit");
        return 2;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, DoNothing, nullptr) == 0) {
        pthread_join(thread, nullptr);
        puts("a thread started");
        return 3;
    }
    void* pLibrary = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (pLibrary == nullptr) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto pfnGet = reinterpret_cast<PFN_GetModuleBase>(dlsym(pLibrary, "GetModuleBase"));
    auto pfnRemove = reinterpret_cast<PFN_RemoveModule>(dlsym(pLibrary, "RemoveModule"));
    if (pfnGet == nullptr || pfnRemove == nullptr) {
        return 2;
    }
    hostagent::CreateHostSingletons();
    IModuleBase* pModule = pfnGet();
    printf("start %d\n", pModule->StartWork());
    printf("stop %d\n", pModule->StopWork());
    fflush(stdout);
    pfnRemove();
    hostagent::DestroyHostSingletons();
    dlclose(pLibrary);
    // Past the exit handlers: a leak checker's needs a thread of its own, and fails here.
    _exit(0);
}
