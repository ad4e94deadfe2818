#include "app/thread_stack.h"

#include <windows.h>

#include <QFileInfo>
#include <QStringList>

#include <array>

namespace vantri {
namespace {

constexpr std::size_t MAX_FRAMES = 128;

// Stops the watched thread for a moment and walks its stack from its registers with the unwind
// tables of the loaded modules. Nothing is allocated while it is stopped: it may hold the heap's
// lock. Once it runs again each frame is given as its module and offset, for a symbol look-up
// with the program's debug information.
QString frame_text(DWORD64 address) {
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH] = {};
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(address), &module) &&
        GetModuleFileNameW(module, path, MAX_PATH) > 0)
        return QStringLiteral("%1+0x%2")
            .arg(QFileInfo(QString::fromWCharArray(path)).fileName())
            .arg(address - reinterpret_cast<DWORD64>(module), 0, 16);
    return QStringLiteral("0x%1").arg(address, 0, 16);
}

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
        QStringList lines;
        for (std::size_t i = 0; i < count; ++i)
            lines << QStringLiteral("%1# %2").arg(i).arg(frame_text(frames[i]));
        return lines.join(QLatin1Char('\n'));
    }

private:
    HANDLE thread_;
};

} // namespace

std::unique_ptr<ThreadStack> ThreadStack::of_current_thread() {
    return std::make_unique<WindowsThreadStack>();
}

} // namespace vantri
