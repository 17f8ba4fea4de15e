// The host's edge with the module. The module is built without exceptions, so what the host's
// own code throws on its behalf (a thread that cannot start, memory that runs out) must not
// unwind through the module's frames, and what a call into the module lets out must not end
// the process: both become a logged failure here.
#pragma once

#include <new>
#include <system_error>

namespace hostagent {

// Logs at level 2 "<what> failed: <why>", or "<what> <name> failed: <why>" when `pszName` is
// not empty. Throws nothing: when the log cannot take the line (memory is short), the line
// goes to standard error as it is.
void LogEdgeFailure(const char* pszWhat, const char* pszName, const char* pszWhy) noexcept;

// Runs `fnCall()`; a std::bad_alloc or std::system_error it lets out is logged (as above) and
// the call counts as failed. Anything else still ends the process: no host or module code
// throws anything else.
template <typename Fn>
bool CatchAtEdge(const char* pszWhat, const char* pszName, Fn&& fnCall) noexcept
{
    try {
        fnCall();
        return true;
    } catch (const std::bad_alloc&) {
        LogEdgeFailure(pszWhat, pszName, "out of memory");
    } catch (const std::system_error& error) {
        LogEdgeFailure(pszWhat, pszName, error.what());
    }
    return false;
}

}  // namespace hostagent
