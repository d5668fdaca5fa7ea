/*
 * Passes the shared activation's state and changes on to QML and sends retries back to it. No
 * state is cached here: each read asks the activation.
 */
#include "ui/activation_object.h"

#include <pwd.h>
#include <unistd.h>

namespace trelk::ui {

using Activation = tunnel::SystemExtensionActivation;

// state() converts by number, so a reordering on either side has to stop the build.
static_assert(ActivationObject::Activating == static_cast<int>(Activation::State::activating));
static_assert(ActivationObject::NeedsApproval == static_cast<int>(Activation::State::needsApproval));
static_assert(ActivationObject::NeedsApplicationsFolder ==
              static_cast<int>(Activation::State::needsApplicationsFolder));
static_assert(ActivationObject::NeedsReboot == static_cast<int>(Activation::State::needsReboot));
static_assert(ActivationObject::Active == static_cast<int>(Activation::State::active));
static_assert(ActivationObject::Failed == static_cast<int>(Activation::State::failed));

ActivationObject::ActivationObject(std::shared_ptr<Activation> activation, QObject* parent)
    : QObject(parent), activation_(std::move(activation)) {
  observer_ = activation_->addObserver([this](Activation::State) { emit stateChanged(); });
}

// The activation is shared and may outlive this object, while its observer captures `this`.
ActivationObject::~ActivationObject() { activation_->removeObserver(observer_); }

ActivationObject::State ActivationObject::state() const {
  return static_cast<State>(static_cast<int>(activation_->state()));
}

QString ActivationObject::userName() {
  // getpwuid may reuse its storage, so the name is copied at once. With no account entry, USER
  // stands in.
  if (const passwd* entry = getpwuid(geteuid())) return QString::fromLocal8Bit(entry->pw_name);
  return QString::fromLocal8Bit(qgetenv("USER"));
}

void ActivationObject::activate() { activation_->activate(); }

}  // namespace trelk::ui
