// Fuzzes the JSON forms of data-model values: the input is parsed as one JSON document and
// decoded as vectors, as a metadata tree and as a node's value; whatever decodes is encoded
// again and written out as a header would be.
//
// Besides sanitizer reports, a run fails (abort) on an exception other than vexa::Error or
// the JSON library's, and when a decoded tree or value does not survive a second round:
// encode(decode(encode(decode(j)))) must equal encode(decode(j)).
#include "JsonConvert.h"

#include <vexa/Error.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

using nlohmann::json;

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "orvek_json fuzzer: %s\n", what);
    std::abort();
}

std::string text(const json& j)
{
    return j.dump(4, ' ', false, json::error_handler_t::ignore);
}

// Runs `step`; the errors the conversions are allowed to raise end it quietly.
template <typename Step>
void attempt(Step&& step)
{
    try
    {
        step();
    }
    catch (const vexa::Error&)
    {
    }
    catch (const json::exception&)
    {
    }
}

template <typename V>
void vectorRound(const json& j)
{
    attempt([&] {
        V v;
        vexa::from_json(j, v);
        json form;
        vexa::to_json(form, v);
        (void)text(form);
    });
}

json encodeTree(const json& j)
{
    auto node = std::make_shared<vexa::MetadataNode>("root");
    vexa::from_json(j, node);
    json form;
    vexa::to_json(form, std::shared_ptr<const vexa::MetadataNode>(node));
    return form;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const json document = json::parse(data, data + size, nullptr, false);
    if (document.is_discarded())
        return 0;

    vectorRound<vexa::Vector2d>(document);
    vectorRound<vexa::Vector3d>(document);
    vectorRound<vexa::VectorXu64>(document);

    attempt([&] {
        const json first = encodeTree(document);
        (void)text(first);
        if (encodeTree(first) != first)
            fail("a metadata tree changed on its second round");
    });

    if (document.is_object())
    {
        attempt([&] {
            const auto value = _decodeValue(document);
            const json first = _encodeValue(value);
            (void)text(first);
            const json node{{"value_type", value->dataType().id()}, {"value", first}};
            if (_encodeValue(_decodeValue(node)) != first)
                fail("a value changed on its second round");
        });
    }
    return 0;
}
