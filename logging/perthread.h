#pragma once

#ifdef __MINGW32__
#include <QThreadStorage>
#endif

// One T for each thread, made on its first use there and destroyed when the thread ends.
//
// mingw-w64's emulated thread-local storage frees a thread's variables before it runs their
// destructors, so a thread_local object with a destructor crashes the thread as it ends (or
// the process as it exits). There the object lives on the heap and Qt's thread storage
// deletes it when the thread ends. The storage itself is never destroyed: threads may log
// until the process is gone.
template<typename T>
T &perThread()
{
#ifdef __MINGW32__
    static auto *storage = new QThreadStorage<T *>;
    if (!storage->hasLocalData())
        storage->setLocalData(new T);
    return *storage->localData();
#else
    thread_local T value;
    return value;
#endif
}
