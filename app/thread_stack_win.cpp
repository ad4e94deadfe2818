#include "app/thread_stack.h"

#include <windows.h>

#include <boost/stacktrace.hpp>

#include <array>
#include <sstream>

namespace vantri {
namespace {

constexpr std::size_t MAX_FRAMES = 128;

// Stops the watched thread for a moment and walks its stack from its registers with the unwind
// tables of the loaded modules. Nothing is allocated while it is stopped: it may hold the heap's
// lock. The frames are named once it runs again.
class WindowsThreadStack : public ThreadStack {
public:
    WindowsThreadStack()
        : thread_(OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                             GetCurrentThreadId())) {}
    ~WindowsThreadStack() override {
        if (thread_)
            CloseHandle(thread_);
    }

    QString capture(int timeout_ms) override {
        (void)timeout_ms; // the walk does not wait on the thread
        if (!thread_)
            return QString();
        std::array<DWORD64, MAX_FRAMES> frames{};
        std::size_t count = 0;
#if defined(_M_X64) || defined(__x86_64__)
        if (SuspendThread(thread_) == DWORD(-1))
            return QString();
        CONTEXT context{};
        context.ContextFlags = CONTEXT_FULL;
        if (GetThreadContext(thread_, &context)) {
            while (count < MAX_FRAMES && context.Rip != 0) {
                frames[count++] = context.Rip;
                DWORD64 image_base = 0;
                PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &image_base, nullptr);
                if (!function) {
                    // A leaf function: the return address is on top of the stack.
                    context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
                    context.Rsp += sizeof(DWORD64);
                    continue;
                }
                PVOID handler_data = nullptr;
                DWORD64 establisher_frame = 0;
                RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Rip, function, &context,
                                 &handler_data, &establisher_frame, nullptr);
            }
        }
        ResumeThread(thread_);
#endif
        std::ostringstream out;
        for (std::size_t i = 0; i < count; ++i)
            out << i << "# " << boost::stacktrace::frame(reinterpret_cast<void*>(frames[i])) << '\n';
        return QString::fromStdString(out.str()).trimmed();
    }

private:
    HANDLE thread_;
};

} // namespace

std::unique_ptr<ThreadStack> ThreadStack::of_current_thread() {
    return std::make_unique<WindowsThreadStack>();
}

} // namespace vantri
