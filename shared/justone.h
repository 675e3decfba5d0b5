// Single-instance guard: at most one running process per instance name and user.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class NamedLock;

class TXJustOne : public QObject {
public:
    explicit TXJustOne(QObject* owner = nullptr);
    ~TXJustOne() override;

    // On a second instance, bring the first one's window forward (default true).
    bool zudavuToPrevious() const { return zudavuToPrevious_; }
    void setZudavuToPrevious(bool on) { zudavuToPrevious_ = on; }

    // Raised in a second instance, with the guard, before anything else happens.
    std::function<void(TXJustOne&)> onAlreadyExist;

    // Source of the instance name; the check replaces it with its cleaned form.
    const QString& applicationTitle() const { return applicationTitle_; }
    void setApplicationTitle(const QString& title) { applicationTitle_ = title; }

    // Setting true runs the check; a second instance of the name ends here with exit code 0.
    bool enabled() const { return enabled_; }
    void setEnabled(bool on);

    // Runs the check when enabled.
    void loaded();

    // This guard holds the lock of its instance name.
    bool isCreated() const { return isCreated_; }
    // Gives this guard's hold on the lock up (a process that hands over to its successor); the
    // lock is free once no other guard of this process holds it.
    void release();
    // The name the last check used.
    const QString& instanceName() const { return instanceName_; }

    // The instance name of a title: the application title when the text is empty or starts with a
    // blank, else the text without blanks, "/", "\", ":", "-", "(" and ")".
    static QString cleanName(const QString& title, const QString& appTitle);
    // A process of this user holds the guard of the title (as setApplicationTitle takes it): a guard
    // of that title enabled now would end as a second instance.
    static bool running(const QString& title);

private:
    void check();
    [[noreturn]] void secondInstance();

    bool zudavuToPrevious_ = true;
    QString applicationTitle_;
    std::shared_ptr<NamedLock> mutex_;
    bool isCreated_ = false;
    bool enabled_ = false;
    QString instanceName_;
};
