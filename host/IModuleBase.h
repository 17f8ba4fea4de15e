// The interface through which the host agent starts and stops a loaded module.
#pragma once

class IModuleBase {
public:
    virtual int IsWork() = 0;
    virtual int StartWork() = 0;
    virtual int StopWork() = 0;
};

// Entry points every module exports under their plain names.
extern "C" {
typedef IModuleBase* (*PFN_GetModuleBase)();
typedef void (*PFN_RemoveModule)();
}
