/*
 * Hashes web passwords into libsodium's Argon2id string form. A typed password is checked against
 * that form, or against the stored text itself when the stored value lacks the "$argon2id$"
 * prefix. Hashing and hash checks start the library first and run one at a time under a
 * process-wide mutex.
 */
#include "password.h"

#include "errors.h"

#include <mutex>
#include <sodium.h>

namespace {
void ensure_sodium() {
    // sodium_init runs once per process, and a failure is kept and raised again on every later
    // call.
    static const int rc = sodium_init();
    if (rc < 0) throw VekError(QStringLiteral("The password library cannot be started"));
}

// Argon2id takes tens of MB per check: one at a time.
std::mutex& hash_mutex() {
    static std::mutex m;
    return m;
}
} // namespace

bool is_password_hash(const QString& stored) { return stored.startsWith(QLatin1String("$argon2id$")); }

QString password_hash(const QString& password) {
    ensure_sodium();
    const QByteArray pw = password.toUtf8();
    char out[crypto_pwhash_STRBYTES];
    // The lock is taken only around the Argon2id call, after the text has been converted.
    std::lock_guard lock(hash_mutex());
    if (crypto_pwhash_str(out, pw.constData(), static_cast<unsigned long long>(pw.size()),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw VekError(QStringLiteral("The password cannot be hashed: not enough memory"));
    return QString::fromLatin1(out);
}

bool password_matches(const QString& stored, const QString& typed) {
    ensure_sodium();
    const QByteArray pw = typed.toUtf8();
    if (is_password_hash(stored)) {
        const QByteArray h = stored.toLatin1();
        std::lock_guard lock(hash_mutex());
        return crypto_pwhash_str_verify(h.constData(), pw.constData(), static_cast<unsigned long long>(pw.size())) == 0;
    }
    // Compare digests of equal length so the time taken says nothing about the stored text.
    const QByteArray s = stored.toUtf8();
    unsigned char a[crypto_generichash_BYTES], b[crypto_generichash_BYTES];
    // Both texts become digests of crypto_generichash_BYTES bytes, so sodium_memcmp compares that
    // fixed length whatever the input lengths. The length test then only narrows a match.
    crypto_generichash(a, sizeof a, reinterpret_cast<const unsigned char*>(s.constData()), size_t(s.size()), nullptr, 0);
    crypto_generichash(b, sizeof b, reinterpret_cast<const unsigned char*>(pw.constData()), size_t(pw.size()), nullptr, 0);
    return sodium_memcmp(a, b, sizeof a) == 0 && s.size() == pw.size();
}
