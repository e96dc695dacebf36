/*
 * Decodes PEM text through an OpenSSL memory BIO, which reads the caller's string in place and is
 * released on return.
 */
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <memory>

#include "cli/internal/utils/utils.h"

namespace cliutils {

std::optional<std::string> FirstPemBlock(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return std::nullopt;
    std::string bytes(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    // On success PEM_read_bio has allocated all three buffers, so they are freed once the bytes
    // are copied.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return bytes;
}

}  // namespace cliutils
