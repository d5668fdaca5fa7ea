/*
 * Forwards the appearance's change signal, so that QML rereads the roles.
 */
#include "DesignSystem/role.h"

namespace trelk::design {

Role::Role() { connect(&Appearance::instance(), &Appearance::changed, this, &Role::changed); }

}  // namespace trelk::design
