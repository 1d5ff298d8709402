/*
 * Builds the program's modules, publishes each form through its global reference and takes them
 * down in reverse. The main window comes first because Settings, Information and About take it as
 * their parent. InitApplication is a separate step, for when all references are set.
 */
#include "app/TModules.h"

#include "about/TFormAbout.h"
#include "app/AppGlobals.h"
#include "app/TFrmMainRSServ.h"
#include "app/TModuleLinks.h"
#include "gateway/TTCPForm.h"
#include "platform/TMessageQueue.h"
#include "relay/TDistForm.h"
#include "serial/TRSForm.h"
#include "settings/TFormParams.h"

TModules::TModules()
{
    m_main = std::make_unique<TFrmMainRSServ>();
    FrmMainRSServ = m_main.get();
    SetMainForm(FrmMainRSServ);
    // The Settings, Information and About windows belong to the main window:
    // no task bar entries of their own, kept above it, never without it.
    m_params = std::make_unique<TFormParams>(FrmMainRSServ);
    FormParams = m_params.get();
    m_dist = std::make_unique<TDistForm>(FrmMainRSServ);
    DistForm = m_dist.get();
    m_links = std::make_unique<TModuleLinks>();
    // A plain pointer: m_links keeps the ownership, so the destructor resets it only after m_dist.
    DistForm->Links = m_links.get();
    m_tcp = std::make_unique<TTCPForm>();
    TCPForm = m_tcp.get();
    m_rs = std::make_unique<TRSForm>();
    RSForm = m_rs.get();
    m_about = std::make_unique<TFormAbout>(FrmMainRSServ);
    FormAbout = m_about.get();
}

TModules::~TModules()
{
    // Child windows go before the main window, which would otherwise delete them itself and leave
    // their unique_ptr to delete them again.
    m_about.reset();
    FormAbout = nullptr;
    m_rs.reset();
    RSForm = nullptr;
    m_tcp.reset();
    TCPForm = nullptr;
    m_dist.reset();
    DistForm = nullptr;
    m_links.reset();
    m_params.reset();
    FormParams = nullptr;
    m_main.reset();
    FrmMainRSServ = nullptr;
    SetMainForm(nullptr);
}

void TModules::InitApplication()
{
    m_main->InitApplication();
}
