// What happens to this machine after a backup or restore: nothing, a restart or a power-off.
#pragma once

#include <QString>

namespace tw {

// The items of the after-operation box, by index.
enum class AfterOperation : int { None = 0, Reboot = 1, PowerOff = 2 };

class PowerAction {
  public:
    virtual ~PowerAction() = default;
    // Carries out the action; None does nothing. The result is not examined by callers.
    virtual void run(AfterOperation action) = 0;
};

// Restarts or powers off through "systemctl reboot|poweroff", with the program found only in
// /usr/bin, /bin, /usr/sbin or /sbin (never on PATH).
class SystemPowerAction final : public PowerAction {
  public:
    void run(AfterOperation action) override;
};

// The systemctl program in the system folders; empty when there is none.
QString SystemctlProgram();
// The arguments for an action; empty for None.
QStringList PowerActionArguments(AfterOperation action);

}  // namespace tw
