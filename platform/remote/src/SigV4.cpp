// AWS Signature Version 4: the canonical request, the string to sign and the signing key
// derived from the secret by HMAC-SHA256 over the date, region, service and "aws4_request".
#include "SigV4.h"

#include <vexa/Error.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace plexo::detail {
namespace {

// Writes two lowercase digits per byte, high half first, so the byte 10 becomes "0a". Signature
// Version 4 compares hex text, so the case matters.
std::string hex(const unsigned char* bytes, size_t size)
{
    static const char* const digits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i)
    {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string digestHex(const EVP_MD* kind, const void* data, size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Stands in for the pointer when size is 0, so a caller may pass null data for an empty body
    // and still get the digest of zero bytes.
    static const unsigned char nothing = 0;
    if (EVP_Digest(size ? data : &nothing, size, digest, &length, kind, nullptr) != 1)
        throw vexa::Error("cannot compute a digest (OpenSSL failed)");
    return hex(digest, length);
}

// HMAC-SHA256 of `text` under `key`; the key's bytes may be a secret.
std::string hmac(const std::string& key, const std::string& text)
{
    // Holds raw bytes, not hex: in the key derivation this result is itself the next key, hence
    // the cleanse before returning.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
              text.size(), digest, &length))
        throw vexa::Error("cannot sign the request (OpenSSL's HMAC failed)");
    std::string out(reinterpret_cast<const char*>(digest), length);
    OPENSSL_cleanse(digest, sizeof digest);
    return out;
}

void wipe(std::string& secret)
{
    // Overwrites before clearing, since clear() alone leaves the bytes in the buffer.
    // OPENSSL_cleanse is used because a plain memset may be optimised away.
    if (!secret.empty())
        OPENSSL_cleanse(&secret[0], secret.size());
    secret.clear();
}

// A header value as signed: no leading or trailing blanks, runs of spaces as one.
std::string canonicalValue(const std::string& value)
{
    std::string out;
    bool blank = false;
    for (const char c : value)
    {
        if (c == ' ' || c == '\t')
        {
            // A blank is only remembered here and written once a further character follows, so " a
            // \t b " gives "a b": leading blanks find out empty, trailing ones are never written.
            blank = !out.empty();
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The canonical headers (each "name:value\n") and the signed header names (joined by ';').
std::pair<std::string, std::string> canonicalHeaders(const NameValues& headers)
{
    // The map sorts by lowercase name, the order the signature requires, and merges headers whose
    // names differ only in case: "X-A: 1" and "x-a: 2" become "x-a:1,2", values in the order
    // given.
    std::map<std::string, std::string> byName;
    for (const auto& [name, value] : headers)
    {
        const std::string key = lower(canonicalValue(name));
        std::string& entry = byName[key];
        entry += (entry.empty() ? "" : ",") + canonicalValue(value);
    }
    std::string lines, names;
    for (const auto& [name, value] : byName)
    {
        lines += name + ":" + value + "\n";
        names += (names.empty() ? "" : ";") + name;
    }
    return {lines, names};
}

// Sorts after encoding, because the encoded bytes decide the order: "a:" becomes "a%3A" and goes
// before "a1", although unencoded it would follow it.
std::vector<std::pair<std::string, std::string>> encodedSorted(const NameValues& query)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(query.size());
    for (const auto& [name, value] : query)
        pairs.emplace_back(sigv4Encode(name, false), sigv4Encode(value, false));
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

} // namespace

std::string sigv4Encode(const std::string& text, bool keepSlash)
{
    static const char* const digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
        // A plain char may be negative, and shifting it would index outside digits.
        const unsigned char u = static_cast<unsigned char>(c);
        // Explicit ranges keep the result independent of the locale. Other bytes are escaped one
        // at a time: a space becomes %20, and a slash %2F unless keepSlash is set.
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '.' ||
            u == '_' || u == '~' || (keepSlash && u == '/'))
        {
            out += c;
            continue;
        }
        out += '%';
        out += digits[u >> 4];
        out += digits[u & 15];
    }
    return out;
}

// The form that is signed: a parameter without a value keeps its equals sign, as in "uploads=".
std::string sigv4Query(const NameValues& query)
{
    std::string out;
    for (const auto& [name, value] : encodedSorted(query))
        out += (out.empty() ? "" : "&") + name + "=" + value;
    return out;
}

// The form for the URL: same encoding and order as sigv4Query, but an empty value drops the equals
// sign, giving "uploads".
std::string sigv4UrlQuery(const NameValues& query)
{
    std::string out;
    for (const auto& [name, value] : encodedSorted(query))
        out += (out.empty() ? "" : "&") + name + (value.empty() ? "" : "=" + value);
    return out;
}

std::string sigv4CanonicalRequest(const SignedRequest& request)
{
    // lines already ends in a newline, so the one added after it makes the blank line the format
    // demands. path and payloadHash go in unchanged, so the caller must supply them already
    // encoded and hashed.
    const auto [lines, names] = canonicalHeaders(request.headers);
    return request.method + "\n" + request.path + "\n" + sigv4Query(request.query) + "\n" + lines + "\n" + names +
           "\n" + request.payloadHash;
}

std::string sigv4Authorization(const SignedRequest& request, const std::string& accessKeyId,
                               const std::string& secretAccessKey, const std::string& region,
                               const std::string& service, const std::string& amzDate)
{
    if (amzDate.size() != 16 || amzDate[8] != 'T' || amzDate[15] != 'Z')
        throw vexa::InvalidArgument("the request time '" + amzDate + "' is not of the form YYYYMMDDTHHMMSSZ");
    // The credential scope and the first key step both use this day, cut from amzDate so that they
    // cannot disagree with the signed time.
    const std::string day = amzDate.substr(0, 8);
    const std::string scope = day + "/" + region + "/" + service + "/aws4_request";
    const std::string canonical = sigv4CanonicalRequest(request);
    const std::string toSign =
        "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + sha256Hex(canonical.data(), canonical.size());
    std::string key = "AWS4" + secretAccessKey;
    // Each HMAC is keyed by the previous result, so the order of the parts is fixed. The old key
    // is wiped only after next has been computed from it.
    for (const std::string& part : {day, region, service, std::string("aws4_request")})
    {
        std::string next = hmac(key, part);
        wipe(key);
        key = std::move(next);
    }
    const std::string signature = hmac(key, toSign);
    wipe(key);
    // Comes from the same function as the signed headers, so the names listed match those in the
    // canonical request.
    const auto names = canonicalHeaders(request.headers).second;
    return "AWS4-HMAC-SHA256 Credential=" + accessKeyId + "/" + scope + ", SignedHeaders=" + names +
           ", Signature=" + hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
}

std::string amzDate(std::time_t when)
{
    // Uses UTC, as the trailing Z states; time 0 gives "19700101T000000Z", the 16 characters
    // sigv4Authorization checks for.
    std::tm parts{};
    if (!gmtime_r(&when, &parts))
        throw vexa::Error("cannot tell the time of the request");
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return std::string(text, length);
}

std::string sha256Hex(const void* data, size_t size)
{
    return digestHex(EVP_sha256(), data, size);
}

std::string md5Hex(const void* data, size_t size)
{
    return digestHex(EVP_md5(), data, size);
}

} // namespace plexo::detail
