#include "platform/secrets/secret_protector.h"

namespace vantri::platform {

bool SecretProtector::is_protected(const QString& stored) {
    return stored.startsWith(QLatin1String(PROTECTED_PREFIX));
}

} // namespace vantri::platform
