#pragma once

#include <memory>

class TFrmMainRSServ;
class TFormParams;
class TDistForm;
class TTCPForm;
class TRSForm;
class TFormAbout;
class TModuleLinks;

// The six modules of the program, created in their fixed order (main window,
// Settings, Information, TCP, RS, About) and destroyed in reverse. Each global
// module reference is set while its module exists. The main window becomes
// the target of the event messages.
class TModules
{
public:
    TModules();
    ~TModules();
    TModules(const TModules &) = delete;
    TModules &operator=(const TModules &) = delete;

    // The first start sequence: loads the settings, brings up the serial link
    // and the listener, builds the browser address.
    void InitApplication();

private:
    std::unique_ptr<TFrmMainRSServ> m_main;
    std::unique_ptr<TModuleLinks> m_links;   // the relay's way to the other modules
    std::unique_ptr<TFormParams> m_params;
    std::unique_ptr<TDistForm> m_dist;
    std::unique_ptr<TTCPForm> m_tcp;
    std::unique_ptr<TRSForm> m_rs;
    std::unique_ptr<TFormAbout> m_about;
};
