#include "platform/TSingleInstance.h"

#include <QDir>
#include <QLoggingCategory>

#include <windows.h>

Q_LOGGING_CATEGORY(lcInstance, "morvane.platform.instance")

namespace {

// The running instance's window class, which a later start looks for.
const wchar_t *const WindowClass = L"TFrmMainRSServ";
// WM_SV_SHOW: WM_USER + 509.
constexpr UINT ShowMessage = WM_USER + 509;

HINSTANCE module()
{
    return GetModuleHandleW(nullptr);
}

} // namespace

// The window procedure of the instance's window: a show request or a close
// request becomes the signal, on the user-interface thread that owns the
// window. The window is hidden and has no frame, so a WM_CLOSE can only come
// from a program that wants this one to end (the installer, taskkill): it
// never destroys the window, which the lock needs until the end.
struct TInstanceWindow
{
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message != ShowMessage && message != WM_CLOSE)
            return DefWindowProcW(window, message, wParam, lParam);
        auto *instance = reinterpret_cast<TSingleInstance *>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message == WM_CLOSE) {
            if (instance && instance->m_holder)
                emit instance->closeRequested();
            return 0;
        }
        if (instance && instance->m_holder) {
            if (instance->m_canShow)
                emit instance->showRequested(QByteArray());
            else
                emit instance->showRequestedWithoutDisplay();
        }
        return 0;
    }

    static bool registerClass()
    {
        static const bool registered = [] {
            WNDCLASSW windowClass {};
            windowClass.lpfnWndProc = procedure;
            windowClass.hInstance = module();
            windowClass.lpszClassName = WindowClass;
            return RegisterClassW(&windowClass) != 0;
        }();
        return registered;
    }
};

TSingleInstance::TSingleInstance(const QString &lockText, QObject *parent)
    : QObject(parent)
    , m_lockText(lockText)
{
}

TSingleInstance::~TSingleInstance()
{
    release();
}

QString TSingleInstance::runtimeFolder()
{
    return QDir::tempPath();
}

// The mutex's name.
QString TSingleInstance::lockFilePath() const
{
    return m_lockText;
}

// The window class a later start looks for.
QString TSingleInstance::serverName() const
{
    return QString::fromWCharArray(WindowClass);
}

bool TSingleInstance::acquire()
{
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, reinterpret_cast<const wchar_t *>(m_lockText.utf16()));
    if (!mutex) {
        qCWarning(lcInstance, "cannot create the mutex \"%s\" (error %lu); running anyway",
                  qPrintable(m_lockText), GetLastError());
    } else {
        const DWORD wait = WaitForSingleObject(mutex, 0);
        if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
            CloseHandle(mutex);
            return false;
        }
        m_mutex = mutex;
    }
    m_holder = true;
    HWND window = nullptr;
    if (TInstanceWindow::registerClass())
        window = CreateWindowExW(0, WindowClass, L"Morvane", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                 module(), nullptr);
    if (!window) {
        qCWarning(lcInstance, "cannot create the window for show requests (error %lu)", GetLastError());
        return true;
    }
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_window = window;
    return true;
}

void TSingleInstance::release()
{
    if (!m_holder)
        return;
    if (m_window) {
        SetWindowLongPtrW(static_cast<HWND>(m_window), GWLP_USERDATA, 0);
        DestroyWindow(static_cast<HWND>(m_window));
        m_window = nullptr;
    }
    if (m_mutex) {
        ReleaseMutex(static_cast<HANDLE>(m_mutex));
        CloseHandle(static_cast<HANDLE>(m_mutex));
        m_mutex = nullptr;
    }
    m_holder = false;
}

// Windows passes no activation token: the foreground is handed over with
// AllowSetForegroundWindow instead, which this start may do because the
// user just started it.
TSingleInstance::ShowAnswer TSingleInstance::requestShow(const QByteArray &, int) const
{
    const HWND window = FindWindowW(WindowClass, nullptr);
    if (!window)
        return ShowAnswer::None;
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != 0)
        AllowSetForegroundWindow(process);
    SetForegroundWindow(window);
    const auto handle = reinterpret_cast<WPARAM>(window);
    if (!PostMessageW(window, ShowMessage, handle, LPARAM(handle)))
        return ShowAnswer::None;
    return ShowAnswer::Shown;
}
