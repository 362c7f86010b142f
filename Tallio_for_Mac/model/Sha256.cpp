#include "model/Sha256.h"

#include <QByteArrayView>
#include <QCryptographicHash>

#include <openssl/evp.h>

#include <memory>

namespace tallio {
namespace {

struct MdDeleter {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Looked up once: fetching the algorithm costs more than hashing a short text.
const EVP_MD* sha256Algorithm() {
    static const std::unique_ptr<EVP_MD, MdDeleter> algorithm(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    return algorithm.get();
}

// Each thread reuses one context.
EVP_MD_CTX* threadContext() {
    thread_local const std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    return context.get();
}

bool opensslDigest(std::string_view bytes, unsigned char (&digest)[32]) {
    const EVP_MD* algorithm = sha256Algorithm();
    EVP_MD_CTX* context = threadContext();
    unsigned int length = 0;
    return algorithm != nullptr && context != nullptr && EVP_DigestInit_ex(context, algorithm, nullptr) == 1 &&
           EVP_DigestUpdate(context, bytes.data(), bytes.size()) == 1 &&
           EVP_DigestFinal_ex(context, digest, &length) == 1 && length == sizeof digest;
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[32];
    if (!opensslDigest(bytes, digest)) {
        // A library without the algorithm: Qt's own implementation gives the same digest.
        const QByteArray fallback = QCryptographicHash::hash(
            QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())), QCryptographicHash::Sha256);
        for (size_t i = 0; i < sizeof digest; ++i)
            digest[i] = static_cast<unsigned char>(fallback[static_cast<qsizetype>(i)]);
    }
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string hex(sizeof digest * 2, '0');
    for (size_t i = 0; i < sizeof digest; ++i) {
        hex[i * 2] = hexDigits[digest[i] >> 4];
        hex[i * 2 + 1] = hexDigits[digest[i] & 0x0f];
    }
    return hex;
}

}  // namespace tallio
