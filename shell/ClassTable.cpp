#include "shell/MailMonitor.h"
#include "base/QlCom.h"

namespace qldk {
namespace qlcom {

const wchar_t g_szEmptyName[1] = {0};

const ClassEntry g_ClassTable[2] = {
    {CLSID_NullObject, &CreateClassFactory<CNullObjcetUnkown>, {}},
    {CLSID_MailMonitor, &CreateClassFactory<CMailMonitor>, {}},
};

}  // namespace qlcom
}  // namespace qldk
