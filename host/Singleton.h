// Reference-counted singleton shared by the host agent and the modules it loads.
//
// The two statics are defined here, in the header, with default visibility; built with
// -fno-gnu-unique they are weak symbols, so the dynamic linker binds every copy (host
// library, host program, module) to one object per T. A singleton the host created is
// therefore the one a module sees through GetInstance(), and the module can be unloaded.
#pragma once

#include <cstdint>
#include <new>

template <class T>
class CSingleton {
public:
    CSingleton() = default;
    virtual ~CSingleton() = default;

    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

    // The current instance or null; never creates one and never touches the count.
    static T* GetInstance() { return m_pInstance; }

    // Creates the instance when there is none, then takes one reference. When creating
    // fails nothing is recorded and the count is unchanged.
    static T* NewInstance()
    {
        if (m_pInstance == nullptr) {
            // The pointer new returned is recorded, never `this` from inside the base
            // constructor: that would be a downcast of an object not yet built.
            T* pNew = new (std::nothrow) T();
            if (pNew == nullptr) {
                return nullptr;
            }
            m_pInstance = pNew;
        }
        ++m_nRef;
        return m_pInstance;
    }

    // Drops one reference; the last one deletes the instance.
    static void RemoveInstance()
    {
        if (m_pInstance == nullptr) {
            return;
        }
        if (m_nRef > 0) {
            --m_nRef;
        }
        if (m_nRef == 0) {
            T* pOld = m_pInstance;
            m_pInstance = nullptr;
            delete pOld;
        }
    }

    // For tests and diagnostics: the current reference count.
    static int32_t GetRefCount() { return m_nRef; }

private:
    static T* m_pInstance;
    static int32_t m_nRef;
};

template <class T>
__attribute__((visibility("default"))) T* CSingleton<T>::m_pInstance = nullptr;
template <class T>
__attribute__((visibility("default"))) int32_t CSingleton<T>::m_nRef = 0;
