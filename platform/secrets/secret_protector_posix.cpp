#include "platform/secrets/secret_protector.h"

#include "app/log.h"
#include "app/utf8_text.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <libsecret/secret.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantri::platform {
namespace {

constexpr char SCHEME[] = "protected:secretbox:v1:";
constexpr char FAILURE_KIND[] = "SecretError";

// A Secret Service that has not answered within this time counts as unreachable for the rest of
// the process: a locked keyring may wait for a prompt that nobody answers, and the caller is the
// GUI thread.
constexpr std::chrono::milliseconds SECRET_SERVICE_TIMEOUT{5000};
constexpr char LIBSECRET_NAME[] = "libsecret-1.so.0";
constexpr char SCHEMA_NAME[] = "org.vantri.Vantri.SecretKey";
constexpr char KEY_ATTRIBUTE[] = "purpose";
constexpr char KEY_ATTRIBUTE_VALUE[] = "configuration-secrets";
constexpr char KEY_LABEL[] = "Vantri: key of the secrets in the configuration file";

// Without a Secret Service the key lives in $XDG_DATA_HOME/Vantri (~/.local/share/Vantri).
constexpr char KEY_DIR_NAME[] = "Vantri";
constexpr char KEY_FILE_NAME[] = "secret.key";
constexpr mode_t KEY_DIR_MODE = 0700;
constexpr mode_t KEY_FILE_MODE = 0600;

constexpr std::size_t KEY_BYTES = crypto_secretbox_KEYBYTES;
constexpr std::size_t NONCE_BYTES = crypto_secretbox_NONCEBYTES;
constexpr std::size_t MAC_BYTES = crypto_secretbox_MACBYTES;

// One secretbox key, wiped when it goes.
class SecretKey {
public:
    SecretKey() = default;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    void generate() { randombytes_buf(bytes_.data(), bytes_.size()); }

private:
    std::array<unsigned char, KEY_BYTES> bytes_{};
};

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

void set_failure(Failure* failure, const QString& message) {
    if (failure)
        *failure = Failure{QLatin1String(FAILURE_KIND), message};
}

void wipe(QByteArray& bytes) {
    if (!bytes.isEmpty())
        sodium_memzero(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

// --- The key in the Secret Service -------------------------------------------------------------

enum class KeyringResult { Found, NotFound, Unreachable };

const SecretSchema* key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = SCHEMA_NAME;
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = KEY_ATTRIBUTE;
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// libsecret (and the GLib/GIO it pulls in) is loaded on the first call that asks the Secret
// Service, not at program start: most starts never need it, and it is a megabyte of libraries.
// Without it there is no Secret Service to ask.
class Libsecret {
public:
    decltype(&secret_password_lookup_sync) password_lookup_sync = nullptr;
    decltype(&secret_password_store_sync) password_store_sync = nullptr;
    decltype(&secret_password_free) password_free = nullptr;
    decltype(&g_cancellable_new) cancellable_new = nullptr;
    decltype(&g_cancellable_cancel) cancellable_cancel = nullptr;
    decltype(&g_object_unref) object_unref = nullptr;
    decltype(&g_error_free) error_free = nullptr;

    // The loaded library, or nothing when it is not installed or lacks a function.
    static const Libsecret* get() {
        static const Libsecret library;
        return library.loaded_ ? &library : nullptr;
    }

private:
    Libsecret() {
        // Never unloaded: GLib keeps threads and types of its own once it has run.
        void* handle = ::dlopen(LIBSECRET_NAME, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return;
        // The GLib and GIO functions are found through libsecret's own dependencies.
        loaded_ = resolve(handle, password_lookup_sync, "secret_password_lookup_sync") &&
                  resolve(handle, password_store_sync, "secret_password_store_sync") &&
                  resolve(handle, password_free, "secret_password_free") &&
                  resolve(handle, cancellable_new, "g_cancellable_new") &&
                  resolve(handle, cancellable_cancel, "g_cancellable_cancel") &&
                  resolve(handle, object_unref, "g_object_unref") &&
                  resolve(handle, error_free, "g_error_free");
    }

    template <typename Function> static bool resolve(void* handle, Function& function, const char* name) {
        function = reinterpret_cast<Function>(::dlsym(handle, name));
        return function != nullptr;
    }

    bool loaded_ = false;
};

// Set once a call to the Secret Service has failed or timed out: later calls go straight to the
// key file instead of waiting again.
std::atomic<bool> secret_service_failed{false};

// Without a session bus address, GLib would try to start a bus of its own (or wait for one);
// there is then no Secret Service to ask. The library is loaded only once a bus is there.
const Libsecret* usable_secret_service() {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || secret_service_failed)
        return nullptr;
    return Libsecret::get();
}

// Runs one libsecret call with a cancellable that a watchdog thread cancels once the time-out has
// passed, so that the call cannot block for ever.
template <typename Call> auto with_deadline(const Libsecret& secret, Call call) {
    GCancellable* cancellable = secret.cancellable_new();
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, SECRET_SERVICE_TIMEOUT, [&] { return done; }))
            secret.cancellable_cancel(cancellable);
    });
    auto result = call(cancellable);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_one();
    watchdog.join();
    secret.object_unref(cancellable);
    return result;
}

KeyringResult keyring_lookup(SecretKey& key) {
    const Libsecret* secret = usable_secret_service();
    if (!secret)
        return KeyringResult::Unreachable;
    GError* error = nullptr;
    gchar* password = with_deadline(*secret, [&](GCancellable* cancellable) {
        return secret->password_lookup_sync(key_schema(), cancellable, &error, KEY_ATTRIBUTE,
                                            KEY_ATTRIBUTE_VALUE, nullptr);
    });
    if (error) {
        secret->error_free(error);
        if (password)
            secret->password_free(password);
        secret_service_failed = true;
        return KeyringResult::Unreachable;
    }
    if (!password)
        return KeyringResult::NotFound;
    QByteArray text(password);
    secret->password_free(password);
    QByteArray raw = QByteArray::fromBase64(text);
    wipe(text);
    // A damaged entry counts as none: the next protection stores a new key over it.
    const bool ok = static_cast<std::size_t>(raw.size()) == KEY_BYTES;
    if (ok)
        std::memcpy(key.data(), raw.constData(), KEY_BYTES);
    wipe(raw);
    return ok ? KeyringResult::Found : KeyringResult::NotFound;
}

bool keyring_store(const SecretKey& key) {
    const Libsecret* secret = usable_secret_service();
    if (!secret)
        return false;
    QByteArray text =
        QByteArray(reinterpret_cast<const char*>(key.data()), static_cast<qsizetype>(KEY_BYTES)).toBase64();
    GError* error = nullptr;
    const gboolean stored = with_deadline(*secret, [&](GCancellable* cancellable) {
        return secret->password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, KEY_LABEL,
                                           text.constData(), cancellable, &error, KEY_ATTRIBUTE,
                                           KEY_ATTRIBUTE_VALUE, nullptr);
    });
    wipe(text);
    if (error)
        secret->error_free(error);
    if (stored == FALSE)
        secret_service_failed = true;
    return stored != FALSE;
}

// --- The key file, when there is no Secret Service ---------------------------------------------

// Damaged: a file of ours, but not a key (cut short, edited); values sealed with it are lost, so
// a new key may take its place.
enum class FileResult { Found, NotFound, Damaged, Failed };

QString key_dir() {
    // As the XDG base directory rules say, a relative XDG_DATA_HOME is ignored.
    QString base = QFile::decodeName(qgetenv("XDG_DATA_HOME"));
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::home().filePath(QStringLiteral(".local/share"));
    return QDir(base).filePath(QLatin1String(KEY_DIR_NAME));
}

QString key_file_path() {
    return QDir(key_dir()).filePath(QLatin1String(KEY_FILE_NAME));
}

void warn_file_protection_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        log::warning(QStringLiteral("Secret Service not available: the secrets in the configuration file are "
                                    "protected by file permissions only (key file %1)")
                         .arg(key_file_path()));
    });
}

bool read_fully(int fd, unsigned char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_fully(int fd, const unsigned char* in, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, in + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The key file must be a regular file of ours (not a link) holding exactly one key.
FileResult read_key_file(SecretKey& key) {
    const QByteArray path = QFile::encodeName(key_file_path());
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? FileResult::NotFound : FileResult::Failed;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
    if (ok && static_cast<std::size_t>(info.st_size) != KEY_BYTES) {
        ::close(fd);
        return FileResult::Damaged;
    }
    // Readable by the user alone, whatever was done to it since.
    if (ok && (info.st_mode & 077) != 0)
        ok = ::fchmod(fd, KEY_FILE_MODE) == 0;
    if (ok)
        ok = read_fully(fd, key.data(), KEY_BYTES);
    ::close(fd);
    return ok ? FileResult::Found : FileResult::Failed;
}

// The directory of the key file: a real directory of ours, open to the user alone.
bool prepare_key_dir() {
    const QString dir = key_dir();
    QDir().mkpath(QFileInfo(dir).path());
    const QByteArray native = QFile::encodeName(dir);
    if (::mkdir(native.constData(), KEY_DIR_MODE) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    return (info.st_mode & 07777) == KEY_DIR_MODE || ::chmod(native.constData(), KEY_DIR_MODE) == 0;
}

// Makes the key file with a new random key. The key is written to a private temporary file that
// is then linked into place: a reader never sees half a key, and of two processes starting at
// once, the second takes the first one's key. A damaged key file is replaced.
FileResult create_key_file(SecretKey& key, bool replace) {
    if (!prepare_key_dir())
        return FileResult::Failed;
    const QByteArray path = QFile::encodeName(key_file_path());
    QByteArray temp = path + QByteArrayLiteral(".XXXXXX");
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return FileResult::Failed;
    key.generate();
    const bool written =
        ::fchmod(fd, KEY_FILE_MODE) == 0 && write_fully(fd, key.data(), KEY_BYTES) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(temp.constData());
        return FileResult::Failed;
    }
    const int linked =
        replace ? ::rename(temp.constData(), path.constData()) : ::link(temp.constData(), path.constData());
    const int link_error = errno;
    if (!replace || linked != 0)
        ::unlink(temp.constData());
    if (linked == 0)
        return FileResult::Found;
    return link_error == EEXIST ? read_key_file(key) : FileResult::Failed;
}

// --- Sealing -----------------------------------------------------------------------------------

// The key to seal with: the Secret Service's, made there on first use; when the Secret Service
// cannot be used, the key file's.
bool sealing_key(SecretKey& key, Failure* failure) {
    switch (keyring_lookup(key)) {
    case KeyringResult::Found:
        return true;
    case KeyringResult::NotFound:
        key.generate();
        if (keyring_store(key))
            return true;
        break;
    case KeyringResult::Unreachable:
        break;
    }
    FileResult from_file = read_key_file(key);
    if (from_file == FileResult::NotFound || from_file == FileResult::Damaged)
        from_file = create_key_file(key, from_file == FileResult::Damaged);
    if (from_file == FileResult::Found) {
        warn_file_protection_once();
        return true;
    }
    set_failure(failure, QStringLiteral("no key to protect secrets with: the Secret Service is not available "
                                        "and the key file %1 cannot be used")
                             .arg(key_file_path()));
    return false;
}

bool open_sealed(const QByteArray& sealed, const SecretKey& key, QByteArray* plain) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.constData());
    const std::size_t cipher_size = static_cast<std::size_t>(sealed.size()) - NONCE_BYTES;
    plain->resize(static_cast<qsizetype>(cipher_size - MAC_BYTES));
    return crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain->data()), bytes + NONCE_BYTES,
                                      cipher_size, bytes, key.data()) == 0;
}

class SecretboxProtector final : public SecretProtector {
public:
    QString scheme() const override { return QLatin1String(SCHEME); }

    std::optional<QString> protect(const QString& plain, Failure* failure) const override {
        if (!sodium_ready()) {
            set_failure(failure, QStringLiteral("the cryptography library could not be initialised"));
            return std::nullopt;
        }
        SecretKey key;
        if (!sealing_key(key, failure))
            return std::nullopt;
        QByteArray message = plain.toUtf8();
        QByteArray sealed(static_cast<qsizetype>(NONCE_BYTES + MAC_BYTES) + message.size(), '\0');
        auto* out = reinterpret_cast<unsigned char*>(sealed.data());
        randombytes_buf(out, NONCE_BYTES);
        crypto_secretbox_easy(out + NONCE_BYTES, reinterpret_cast<const unsigned char*>(message.constData()),
                              static_cast<std::size_t>(message.size()), out, key.data());
        wipe(message);
        return scheme() + QString::fromLatin1(sealed.toBase64());
    }

    std::optional<QString> unprotect(const QString& stored, Failure* failure) const override {
        if (!stored.startsWith(QLatin1String(SCHEME))) {
            set_failure(failure, QStringLiteral("the value is not in the protected form this system writes"));
            return std::nullopt;
        }
        if (!sodium_ready()) {
            set_failure(failure, QStringLiteral("the cryptography library could not be initialised"));
            return std::nullopt;
        }
        const auto decoded = QByteArray::fromBase64Encoding(
            stored.mid(QLatin1String(SCHEME).size()).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || static_cast<std::size_t>(decoded.decoded.size()) < NONCE_BYTES + MAC_BYTES) {
            set_failure(failure, QStringLiteral("the protected value is damaged"));
            return std::nullopt;
        }
        // Values sealed while the Secret Service was away hold the key file's key: try both.
        QByteArray plain;
        SecretKey key;
        const KeyringResult from_keyring = keyring_lookup(key);
        bool opened = from_keyring == KeyringResult::Found && open_sealed(decoded.decoded, key, &plain);
        if (!opened && read_key_file(key) == FileResult::Found) {
            if (from_keyring == KeyringResult::Unreachable)
                warn_file_protection_once();
            opened = open_sealed(decoded.decoded, key, &plain);
        }
        if (!opened) {
            wipe(plain);
            set_failure(failure, QStringLiteral("the protected value does not open with this user's key "
                                                "(another account's value, or a lost key)"));
            return std::nullopt;
        }
        QString text = utf8_text(plain);
        wipe(plain);
        return text;
    }
};

} // namespace

std::unique_ptr<SecretProtector> make_secret_protector() {
    return std::make_unique<SecretboxProtector>();
}

} // namespace vantri::platform
