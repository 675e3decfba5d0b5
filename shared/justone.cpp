#include "justone.h"
#include "platform/namedlock.h"
#include "platform/runtime.h"
#include "platform/winregistry.h"

#include <map>
#include <unistd.h>

namespace {
// Locks this process holds, by instance name: a name that the process itself already holds is not
// another instance, so a second enabling (or a second guard of the same name) goes on.
std::map<QString, std::weak_ptr<NamedLock>>& held_locks() {
    static std::map<QString, std::weak_ptr<NamedLock>> locks;
    return locks;
}
} // namespace

TXJustOne::TXJustOne(QObject* owner) : QObject(owner) {}

TXJustOne::~TXJustOne() = default;

void TXJustOne::setEnabled(bool on) {
    enabled_ = on;
    if (enabled_) loaded();
}

void TXJustOne::release() {
    mutex_.reset();
    isCreated_ = false;
}

void TXJustOne::loaded() {
    if (enabled_) check();
}

QString TXJustOne::cleanName(const QString& title, const QString& appTitle) {
    if (title.isEmpty() || title.at(0) == u' ') return appTitle;
    QString name = title;
    for (QChar c : {u' ', u'/', u'\\', u':', u'-', u'(', u')'}) name.remove(c);
    return name;
}

bool TXJustOne::running(const QString& title) {
    return NamedLock::isHeld(cleanName(title, application_title()));
}

void TXJustOne::check() {
    const QString appTitle = application_title();
    instanceName_ = cleanName(applicationTitle_, appTitle);
    if (!applicationTitle_.isEmpty() && applicationTitle_.at(0) != u' ') applicationTitle_ = instanceName_;

    // The application's own window entry exists in every instance, as the first to be found.
    register_application_entry();

    auto& locks = held_locks();
    if (auto it = locks.find(instanceName_); it != locks.end()) {
        if (auto lock = it->second.lock()) {
            mutex_ = lock;
            isCreated_ = true;
            return;
        }
    }
    isCreated_ = false;
    auto lock = std::make_shared<NamedLock>();
    if (lock->acquire(instanceName_) != NamedLock::Result::Acquired) secondInstance();
    mutex_ = lock; // a lock of an earlier name, if any, is released
    locks[instanceName_] = lock;
    isCreated_ = true;
}

void TXJustOne::secondInstance() {
    // The process ends whatever the handler does.
    try {
        if (onAlreadyExist) onAlreadyExist(*this);
    } catch (...) {
    }
    if (zudavuToPrevious_) {
        if (auto w = WindowRegistry::find(instanceName_)) WindowRegistry::requestCaption(*w, QString());
        if (auto w = WindowRegistry::find(instanceName_)) WindowRegistry::postRaise(*w);
    }
    // Ends at once: no close handler, no static destructors, no atexit hooks run.
    ::_exit(0);
}
