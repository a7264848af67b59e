// The framework's entry points: resolve the format, hand the call to the plug-in that serves it,
// and keep every failure inside the vexa::Error family.
#include "plexo/Framework.h"

#include "Internal.h"
#include "plexo/Schemes.h"

#include <vexa/FileReplacement.h>
#include <vexa/Text.h>

#include <algorithm>
#include <mutex>

namespace plexo {
namespace {

// Stands in for the options in the overloads that take none. The object is built once on first use
// and stays empty, so handing out a reference to it is enough.
const GeneralOptions& noOptions()
{
    // A function-local static is initialised once even when several threads arrive together.
    static const GeneralOptions empty;
    return empty;
}

// The explicit format, or the one the path's extension names when none is given.
std::string resolveFormat(const std::string& format, const std::string& path)
{
    // An empty format counts as not given. The extension is then looked up in the table merged
    // from the plug-ins, and a path without one throws UnsupportedFormat, so a stream whose path
    // has no extension needs an explicit format.
    return format.empty() ? formatFromPath(path) : format;
}

// The plug-in objects are mutable globals of their libraries; the lookups hand out const
// references for listing, while opening needs the non-const `open`.
ExtractorPlugin& extractorFor(const std::string& format)
{
    // The cast only takes back the const that extractorPlugin adds: the registry itself stores
    // non-const pointers. An unknown format throws there, so the reference always names a loaded
    // plug-in.
    return const_cast<ExtractorPlugin&>(extractorPlugin(format));
}

// Writers are registered apart from extractors, so a format that can be opened may still be
// refused here with UnsupportedFormat.
WriterPlugin& writerFor(const std::string& format)
{
    return const_cast<WriterPlugin&>(writerPlugin(format));
}

// Finds the words for the error of asImage by testing the dynamic type. The first match wins and
// the last return catches the rest; nothing branches on the text.
std::string viewKind(const vexa::View& view)
{
    if (dynamic_cast<const vexa::MultiImageView*>(&view))
        return "multi-image view";
    if (dynamic_cast<const vexa::LodImageView*>(&view))
        return "multi-level image view";
    if (dynamic_cast<const vexa::DataFrameView*>(&view))
        return "data frame";
    return "view of another kind";
}

// Called at the head of the writing functions, so that a null view is an InvalidArgument before a
// format is resolved, an output is staged or a plug-in is called.
void requireView(const std::shared_ptr<vexa::View>& view)
{
    if (!view)
        throw vexa::InvalidArgument("no view given");
}

// Narrows an opened view to an image. `source` appears only in the messages, so a caller holding a
// URI passes the form meant for display, as readImageFromUri does with shownLocation.
std::shared_ptr<vexa::ImageView> asImage(std::shared_ptr<vexa::View> view, const std::string& source)
{
    // A plug-in may return null without throwing; this turns it into an error here instead of
    // handing null to the reader of the image.
    if (!view)
        throw vexa::Error("No view could be opened from '" + source + "'");
    // The cast shares ownership with `view`, so the result keeps the same object alive.
    if (auto image = std::dynamic_pointer_cast<vexa::ImageView>(view))
        return image;
    throw vexa::Error("'" + source + "' holds a " + viewKind(*view) + ", not an image");
}

// Runs a writer to its end for the writeView family. openWriter passes on a null writer from the
// plug-in, so the check is made here.
void drive(const std::shared_ptr<vexa::Writer>& writer)
{
    if (!writer)
        throw vexa::Error("The plug-in opened no writer");
    // The guard inside openWriter covers only the opening. writeAll runs plug-in code again,
    // later, and needs its own guard to keep foreign exceptions from reaching the caller.
    detail::guardPluginCall([&] { writer->writeAll(); });
}

// ---- credentials: in memory only, never shown ----

struct Credential
{
    std::string user;
    // Wiped by addCredentials before a new value replaces it.
    std::string secret;
};

// Guards the table that credentials() returns; hold it for each access, including the use of a
// reference into the table.
std::mutex g_credentialMutex;
// Keys are what storeKey returns, so an entry can only be found again by the same spelling. The
// caller must hold g_credentialMutex.
std::map<std::string, Credential>& credentials()
{
    static std::map<std::string, Credential> table;
    return table;
}

// Overwrites a secret before its memory is given back.
void wipe(std::string& text)
{
    // clear() alone sets the length to zero and leaves the old characters in the buffer, so they
    // are overwritten first, while the length still covers them.
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

} // namespace

namespace detail {

// Gives the path of a local file URI and throws UnsupportedFormat for the others. The callers in
// this file deal with registered schemes first, so what reaches this point is a file URI or a
// scheme they could not serve.
std::string pathFromFileUri(const vexa::Uri& uri, const char* accepted)
{
    if (uri.scheme() != "file")
    {
        const auto storage = schemeStorage(uri.scheme());
        // A storage that states why it is read-only gives a more exact message than the general
        // list of schemes, and shown() decides how the URI appears in it.
        if (storage && !storage->readOnlyReason().empty())
            throw UnsupportedFormat("Cannot write to '" + storage->shown(uri.toString()) + "': " +
                                    storage->readOnlyReason());
        throw UnsupportedFormat("Unsupported URI scheme '" + uri.scheme() + "': only " +
                                (accepted ? std::string(accepted) : acceptedSchemes()) + " URIs can be opened");
    }
    if (!uri.authority().empty() && uri.authority() != "localhost")
        throw UnsupportedFormat("The file URI '" + uri.toString() + "' names the host '" + uri.authority() +
                                "': only local files (file:///path) can be opened");
    return uri.path();
}

// Builds the list from the registered schemes at the time of the call, so the message follows
// later registrations.
std::string acceptedSchemes()
{
    std::vector<std::string> names{"file:"};
    for (const std::string& scheme : registeredSchemes())
        names.push_back(scheme + ":");
    std::string text = names.front();
    // The last name is joined with " and ", those before it with a comma. With file: and s3: the
    // loop runs once, i + 1 equals 2, and the text is "file: and s3:"; with file: alone it does
    // not run.
    for (size_t i = 1; i < names.size(); ++i)
        text += (i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}


} // namespace detail

namespace {

// The key of the store for what addCredentials is given, as the scheme's storage keeps its
// credentials: "s3" alone, or a server "https://host:port". A scheme no storage serves (yet) is
// kept by its name alone.
std::string storeKey(const std::string& scope)
{
    // Position 0 means text such as "://host", which has no scheme. No separator at all means that
    // the scope is a bare scheme, so "S3" becomes "s3" below.
    const size_t separator = scope.find("://");
    if (separator == 0)
        throw vexa::InvalidArgument("'" + shownUrl(scope) + "' names no scheme");
    const std::string scheme = vexa::toLower(separator == std::string::npos ? scope : scope.substr(0, separator));
    const auto storage = schemeStorage(scheme);
    if (!storage)
    {
        // The key of a server is worked out by the storage of its scheme, so without a storage
        // there is no key to keep it under. A bare scheme needs no such help.
        if (separator != std::string::npos)
            throw vexa::InvalidArgument("no storage serves the scheme '" + scheme + "', so no credentials are kept for '" +
                                        shownUrl(scope) + "'");
        return scheme;
    }
    // The storage settles the spelling of the key. addCredentials and hasCredentials both come
    // through here and so agree on it.
    return storage->credentialScope(scheme, separator == std::string::npos ? scheme : scope, false);
}

} // namespace

// Looks up one key without going through storeKey: a bare scheme is lower-cased, while a scope
// with "://" must already be spelled as the stored key. `user` and `secret` are left untouched
// when false is returned.
bool credentialsFor(const std::string& scope, std::string& user, std::string& secret)
{
    std::lock_guard<std::mutex> lock(g_credentialMutex);
    const auto found = credentials().find(scope.find("://") == std::string::npos ? vexa::toLower(scope) : scope);
    if (found == credentials().end())
        return false;
    // Copied out while the lock is held, so a later addCredentials cannot change what the caller
    // is using.
    user = found->second.user;
    secret = found->second.secret;
    return true;
}

// Adds an entry or replaces the one under the same key.
void addCredentials(const std::string& scheme, const std::string& user, const std::string& secret)
{
    if (scheme.empty())
        throw vexa::InvalidArgument("addCredentials needs the URI scheme (e.g. \"s3\") or the server (e.g. "
                                    "\"https://example.org\") the credentials are for");
    // Worked out before the lock is taken: it may throw, which leaves the table unchanged, and it
    // calls into a storage, which should not happen while other threads wait for the table.
    const std::string key = storeKey(scheme);
    std::lock_guard<std::mutex> lock(g_credentialMutex);
    Credential& entry = credentials()[key];
    // Must come before the assignment, which may move to a larger buffer and free the old one with
    // the previous secret still in it. For a new key the string is empty and this does nothing.
    wipe(entry.secret);
    entry.user = user;
    entry.secret = secret;
}

// Tells whether an entry exists under the very key that addCredentials would use for the same
// argument; it does not return or check the credentials.
bool hasCredentials(const std::string& scheme)
{
    std::string key;
    try
    {
        key = storeKey(scheme);
    }
    catch (const vexa::InvalidArgument&)
    {
        return false; // nothing is kept under what addCredentials refuses
    }
    std::lock_guard<std::mutex> lock(g_credentialMutex);
    return credentials().count(key) != 0;
}

// ---- opening ----

std::shared_ptr<vexa::View> openView(const std::string& path)
{
    // The overloads on a path all end in the one that takes path, format and options; an empty
    // format there means that the extension decides.
    return openView(path, std::string(), noOptions());
}

std::shared_ptr<vexa::View> openView(const std::string& path, const std::string& format)
{
    return openView(path, format, noOptions());
}

std::shared_ptr<vexa::View> openView(const std::string& path, const GeneralOptions& options)
{
    return openView(path, std::string(), options);
}

std::shared_ptr<vexa::View> openView(const std::string& path, const std::string& format, const GeneralOptions& options)
{
    // The order matters: the format picks the plug-in, and the format and the plug-in's name
    // together pick the options that apply.
    const std::string fmtName = resolveFormat(format, path);
    ExtractorPlugin& plugin = extractorFor(fmtName);
    // The same selection goes to openReplaceable and to the plug-in, so both work from equal
    // settings.
    const OptionMap selected = options.select(fmtName, plugin.name());
    // The framework opens the header; the plug-in reads the stream it is handed.
    return detail::guardPluginCall([&] {
        // The callback captures local variables by reference, so it may only be called while this
        // function is still running.
        return openReplaceable(path, fmtName, selected, [&](std::shared_ptr<vexa::StreamAccess> stream) {
            return plugin.open(std::move(stream), fmtName, selected);
        });
    });
}

std::shared_ptr<vexa::View> openView(const vexa::Uri& uri)
{
    // Passed on as text because openViewFromUri takes a string and parses it itself.
    return openViewFromUri(uri.toString(), std::string(), noOptions());
}

std::shared_ptr<vexa::View> openView(const vexa::Uri& uri, const std::string& format)
{
    return openViewFromUri(uri.toString(), format, noOptions());
}

std::shared_ptr<vexa::View> openView(std::shared_ptr<vexa::DataAccess> access, const std::string& format)
{
    if (!access)
        throw vexa::InvalidArgument("no data access given");
    // Tried first, so an access that is both a stream and a random access is opened as a stream.
    if (auto stream = std::dynamic_pointer_cast<vexa::StreamAccess>(access))
        return openView(stream, format, noOptions());
    if (auto random = std::dynamic_pointer_cast<vexa::RandomAccess>(access))
        return openView(random, format, noOptions());
    throw vexa::InvalidArgument("The data access is neither a stream nor a random access: open it as one of those");
}

// Reads from a stream the caller already opened, so the format falls back to the extension of the
// stream's own path. openReplaceable, which the path overload uses, is not involved here.
std::shared_ptr<vexa::View> openView(std::shared_ptr<vexa::StreamAccess> stream, const std::string& format,
                                     const GeneralOptions& options)
{
    if (!stream)
        throw vexa::InvalidArgument("no stream given");
    const std::string fmtName = resolveFormat(format, stream->path());
    ExtractorPlugin& plugin = extractorFor(fmtName);
    const OptionMap selected = options.select(fmtName, plugin.name());
    return detail::guardPluginCall([&] {
        // The header size is checked only on a stream that can seek; any other goes to the plug-in
        // unchecked. The check comes first, so a header it refuses never reaches the plug-in.
        if (stream->capabilities().has(vexa::StreamAccessCapability::SEEK))
            checkHeaderSize(*stream, fmtName, selected);
        return plugin.open(stream, fmtName, selected);
    });
}

std::shared_ptr<vexa::View> openView(std::shared_ptr<vexa::RandomAccess> access, const std::string& format,
                                     const GeneralOptions& options)
{
    if (!access)
        throw vexa::InvalidArgument("no random access given");
    // The stream made here takes over the reference to the access, and the stream overload does
    // the rest, including the choice of format.
    return openView(vexa::StreamAccessFactory::fromRandomAccess(std::move(access)), format, options);
}

std::shared_ptr<vexa::View> openViewFromUri(const std::string& uri, const GeneralOptions& options)
{
    return openViewFromUri(uri, std::string(), options);
}

std::shared_ptr<vexa::View> openViewFromUri(const std::string& uri, const std::string& format,
                                            const GeneralOptions& options)
{
    const vexa::Uri parsed(uri);
    // file: is kept out of the storage lookup, so a local URI goes through the path overload at
    // the end.
    if (parsed.scheme() != "file")
    {
        if (const auto scheme = schemeStorage(parsed.scheme()))
        {
            // The header from the scheme's storage; the plug-in opens its data files on the
            // same storage. Messages show the URI as the storage shows it.
            auto stream = scheme->storage(options)->openStream(uri, vexa::StreamAccessCapabilitySet{vexa::StreamAccessCapability::READ,
                                                                                vexa::StreamAccessCapability::SEEK});
            // The format is settled here from the path part of the URI, since the stream overload
            // would otherwise go by the stream's own path.
            return openView(stream, resolveFormat(format, parsed.path()), options);
        }
    }
    // A scheme with no storage also arrives here, and pathFromFileUri refuses it with the list of
    // schemes that open.
    return openView(detail::pathFromFileUri(parsed), format, options);
}

std::shared_ptr<vexa::ImageView> readImage(const std::string& path)
{
    // The view is opened in full before its kind is checked, so a file that holds something else
    // fails only after the plug-in has opened it.
    return asImage(openView(path), path);
}

std::shared_ptr<vexa::ImageView> readImage(const std::string& path, const GeneralOptions& options)
{
    return asImage(openView(path, options), path);
}

std::shared_ptr<vexa::ImageView> readImageFromUri(const std::string& uri, const GeneralOptions& options)
{
    return asImage(openViewFromUri(uri, options), shownLocation(uri));
}

// ---- headers on their own ----

HeaderDescription describeHeader(std::shared_ptr<vexa::StreamAccess> header, const std::string& format,
                                 const GeneralOptions& options)
{
    if (!header)
        throw vexa::InvalidArgument("no stream given");
    const std::string fmtName = resolveFormat(format, header->path());
    // Looked up before anything is read from the stream, so a format without a header reader fails
    // early.
    const HeaderReader* headerReader = detail::findHeaderReader(fmtName);
    if (!headerReader)
        throw UnsupportedFormat("No plug-in reads headers of the format '" + fmtName + "' on their own");
    // Needed only for the name under which options are selected. A library may export a header
    // reader without an extractor for the format, and the name is then empty.
    const ExtractorPlugin* reader = detail::findExtractor(fmtName);
    const OptionMap selected = options.select(fmtName, reader ? reader->name() : std::string());
    return detail::guardPluginCall([&] {
        if (header->capabilities().has(vexa::StreamAccessCapability::SEEK))
            checkHeaderSize(*header, fmtName, selected);
        return headerReader->describe(header, fmtName, selected);
    });
}

HeaderDescription describeHeader(const std::string& location, const std::string& format,
                                 const GeneralOptions& options)
{
    const vexa::StreamAccessCapabilitySet readAndSeek{vexa::StreamAccessCapability::READ,
                                                      vexa::StreamAccessCapability::SEEK};
    // Empty when the location belongs to no registered scheme, which leaves a file URI or a local
    // path.
    const std::string scheme = registeredSchemeOf(location);
    if (!scheme.empty())
    {
        // The storage is used without a null check because registeredSchemeOf has just found the
        // scheme among the registered ones.
        auto stream = schemeStorage(scheme)->storage(options)->openStream(location, readAndSeek);
        return describeHeader(stream, resolveFormat(format, vexa::Uri(location).path()), options);
    }
    // The prefix is compared without regard to case, so "FILE:" counts too, and substr copes with
    // texts shorter than five characters. Anything else is taken as a local path, even a URI whose
    // scheme is not registered.
    const std::string path =
        vexa::toLower(location.substr(0, 5)) == "file:" ? detail::pathFromFileUri(vexa::Uri(location)) : location;
    auto stream = vexa::FileStorage::instance()->openStream(path, readAndSeek);
    return describeHeader(stream, resolveFormat(format, path), options);
}

// ---- writing ----

std::vector<std::string> plannedDataNames(std::shared_ptr<vexa::View> view, const std::string& headerPath,
                                          const std::string& format)
{
    // The plug-in is only asked for names; no output is staged and no writer is opened here.
    requireView(view);
    const std::string scheme = registeredSchemeOf(headerPath);
    // For a registered scheme the extension comes from the path part of the URI, while the plug-in
    // below still receives the whole headerPath.
    const std::string fmtName = resolveFormat(format, scheme.empty() ? headerPath : vexa::Uri(headerPath).path());
    const WriterPlugin& plugin = writerFor(fmtName);
    return detail::guardPluginCall([&] { return plugin.dataNames(view, headerPath, fmtName); });
}

std::shared_ptr<vexa::Writer> openWriter(std::shared_ptr<vexa::View> view, const std::string& path,
                                         const std::string& format, const GeneralOptions& options)
{
    requireView(view);
    // A URI of a registered scheme (s3://...) is written through its storage; anything else is
    // a local path.
    const std::string scheme = registeredSchemeOf(path);
    const std::string fmtName = resolveFormat(format, scheme.empty() ? path : vexa::Uri(path).path());
    WriterPlugin& plugin = writerFor(fmtName);
    // Selected before anything is staged, so options that are refused leave no output behind.
    const OptionMap selected = options.select(fmtName, plugin.name());
    // The plug-in writes every file aside; the returned writer puts them in place once it has
    // finished, so that an existing image survives a failed or killed write.
    std::shared_ptr<vexa::StagedOutput> output;
    if (scheme.empty())
    {
        auto replacement = vexa::FileReplacement::create(path, selected.getFlag("durable"));
        // Data files are held beneath the header's folder unless the selected options allow them
        // outside it. This has to be set before the plug-in opens, as it may create data files
        // from then on.
        replacement->setConfined(!dataOutsideFolderAllowed(selected));
        output = std::move(replacement);
    }
    else
    {
        const auto storage = schemeStorage(scheme);
        // The storage gets the whole options, not the selection made for the plug-in. A null
        // result means that it does not take output, which is reported with its own reason.
        output = storage->stage(path, fmtName, options);
        if (!output)
            throw UnsupportedFormat("Cannot write to '" + storage->shown(path) + "': " + storage->readOnlyReason());
    }
    auto writer = detail::guardPluginCall([&] { return plugin.open(view, output->mainStream(), fmtName, selected); });
    // A null writer is returned as it is; the staged output is then released without having been
    // put in place, and drive() reports the missing writer.
    if (!writer)
        return writer;
    // The returned writer takes ownership of both the plug-in's writer and the staged output, so
    // the output lives as long as the writing goes on.
    return std::make_shared<vexa::ReplacingWriter>(std::move(writer), std::move(output));
}

std::shared_ptr<vexa::Writer> openWriter(std::shared_ptr<vexa::View> view, const std::string& path)
{
    return openWriter(std::move(view), path, std::string(), noOptions());
}

std::shared_ptr<vexa::Writer> openWriter(std::shared_ptr<vexa::View> view, const std::string& path,
                                         const GeneralOptions& options)
{
    return openWriter(std::move(view), path, std::string(), options);
}

// Writes into the caller's stream. No ReplacingWriter is wrapped around the result, so if the
// stream belongs to a staged replacement, putting that in place is left to whoever holds it.
std::shared_ptr<vexa::Writer> openWriter(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::StreamAccess> stream,
                                         const std::string& format, const GeneralOptions& options)
{
    requireView(view);
    if (!stream)
        throw vexa::InvalidArgument("no stream given");
    const std::string fmtName = resolveFormat(format, stream->path());
    WriterPlugin& plugin = writerFor(fmtName);
    const OptionMap selected = options.select(fmtName, plugin.name());
    // Data files staged beside a replacement's header are held beneath its folder, as readers
    // hold them, and the same switch lets them out.
    if (auto replacement = std::dynamic_pointer_cast<vexa::FileReplacement>(stream->storage()))
        replacement->setConfined(!dataOutsideFolderAllowed(selected));
    return detail::guardPluginCall([&] { return plugin.open(view, stream, fmtName, selected); });
}

std::shared_ptr<vexa::Writer> openWriter(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::DataAccess> access,
                                         const std::string& format)
{
    // An empty storage name means that the output goes into `access` itself.
    return openWriter(std::move(view), std::move(access), format, std::string());
}

// With a `storageName`, the output is created under that name in the storage that holds
// `access` (e.g. a sibling file, or a buffer of a memory storage) instead of in `access` itself.
std::shared_ptr<vexa::Writer> openWriter(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::DataAccess> access,
                                         const std::string& format, const std::string& storageName)
{
    requireView(view);
    if (!access)
        throw vexa::InvalidArgument("no data access given");
    std::shared_ptr<vexa::StreamAccess> stream;
    if (!storageName.empty())
    {
        // An access may stand on its own without a storage, and then there is nowhere to create a
        // sibling.
        auto storage = access->storage();
        if (!storage)
            throw vexa::InvalidArgument("The data access belongs to no storage, so '" + storageName +
                                        "' cannot be created beside it");
        stream = storage->openStream(storageName, vexa::StreamAccessCapabilitySet{vexa::StreamAccessCapability::WRITE,
                                                                                  vexa::StreamAccessCapability::SEEK});
    }
    else if (auto asStream = std::dynamic_pointer_cast<vexa::StreamAccess>(access))
        stream = asStream;
    else if (auto random = std::dynamic_pointer_cast<vexa::RandomAccess>(access))
        stream = vexa::StreamAccessFactory::fromRandomAccess(random);
    else
        throw vexa::InvalidArgument("The data access is neither a stream nor a random access: open it as one of those");
    // An explicit format wins, then the extension of storageName. With neither, the empty format
    // is passed on and the stream overload goes by the stream's path.
    return openWriter(std::move(view), stream, format.empty() && !storageName.empty() ? formatFromPath(storageName) : format,
                      noOptions());
}

void writeView(std::shared_ptr<vexa::View> view, const std::string& path)
{
    requireView(view);
    // The writer exists only for this statement: drive() runs it to the end, and it is released
    // before the function returns.
    drive(openWriter(std::move(view), path, std::string(), noOptions()));
}

void writeView(std::shared_ptr<vexa::View> view, const std::string& path, const std::string& format)
{
    requireView(view);
    drive(openWriter(std::move(view), path, format, noOptions()));
}

void writeView(std::shared_ptr<vexa::View> view, const std::string& path, const GeneralOptions& options)
{
    requireView(view);
    drive(openWriter(std::move(view), path, std::string(), options));
}

void writeView(std::shared_ptr<vexa::View> view, const std::string& path, const std::string& format,
               const GeneralOptions& options)
{
    requireView(view);
    drive(openWriter(std::move(view), path, format, options));
}

void writeView(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::StreamAccess> stream, const std::string& format,
               const GeneralOptions& options)
{
    requireView(view);
    // The stream overload of openWriter is used, so the bytes go straight to the given stream and
    // nothing is replaced at the end.
    drive(openWriter(std::move(view), std::move(stream), format, options));
}

void writeView(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::StreamAccess> stream, const std::string& format)
{
    writeView(std::move(view), std::move(stream), format, noOptions());
}

void writeView(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::DataAccess> access, const std::string& format)
{
    requireView(view);
    drive(openWriter(std::move(view), std::move(access), format, std::string()));
}

void writeViewToUri(std::shared_ptr<vexa::View> view, const std::string& uri, const GeneralOptions& options)
{
    writeViewToUri(std::move(view), uri, std::string(), options);
}

void writeViewToUri(std::shared_ptr<vexa::View> view, const std::string& uri, const std::string& format,
                    const GeneralOptions& options)
{
    requireView(view);
    const vexa::Uri parsed(uri);
    // Both tests are needed: file: goes to the local path below, and so does an unregistered
    // scheme, which pathFromFileUri then refuses.
    if (parsed.scheme() != "file" && !registeredSchemeOf(uri).empty())
    {
        // Staged, then put in place by the scheme's storage (an upload: the data objects first,
        // the header last).
        drive(openWriter(std::move(view), uri, format, options));
        return;
    }
    // From here on it is an ordinary local write, staged beside the target by openWriter like any
    // other path.
    writeView(std::move(view), detail::pathFromFileUri(parsed), format, options);
}

} // namespace plexo
