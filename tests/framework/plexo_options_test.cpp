// Option maps, scoped option selection, plug-in version texts and the framework version.
#include <plexo/Options.h>
#include <plexo/Plugin.h>
#include <plexo/Versioning.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PlexoOptionMap, EntriesKeepTheirTypeAndValues)
{
    plexo::OptionMap map;
    const int64_t ints[] = {1, -2, 3};
    const double floats[] = {1.5, -2.25};
    map.setBool("flag", true);
    map.setString("name", "scan \"A\"");
    map.setInt("one", 7);
    map.setInt("many", ints, 3);
    // A count of 0 still creates an entry: the table below expects has() to be true for "none",
    // with the integer type and a count of 0.
    map.setInt("none", ints, 0);
    map.setFloat("f", 0.5);
    map.setFloat("fs", floats, 2);

    struct Case
    {
        const char* key;
        uint64_t dtype;
        size_t count;
    };
    // A single value and an array of the same kind share one type id: "one" and "many" both give
    // 131392, and "f" and "fs" both give 196928. The count is what tells them apart.
    const Case cases[] = {
        {"flag", 65800, 1}, {"name", 262408, 1}, {"one", 131392, 1}, {"many", 131392, 3},
        {"none", 131392, 0}, {"f", 196928, 1},   {"fs", 196928, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.key);
        EXPECT_TRUE(map.has(c.key));
        EXPECT_EQ(map.dtype(c.key).id(), c.dtype);
        EXPECT_EQ(map.count(c.key), c.count);
    }
    EXPECT_TRUE(map.getBool("flag"));
    EXPECT_EQ(map.getString("name"), "scan \"A\"");
    EXPECT_EQ(map.getInt("one"), 7);
    // The pointer carries no length, so the 3 used for the end must agree with the count passed to
    // setInt.
    EXPECT_EQ(std::vector<int64_t>(map.getIntPtr("many"), map.getIntPtr("many") + 3), std::vector<int64_t>({1, -2, 3}));
    EXPECT_DOUBLE_EQ(map.getFloat("f"), 0.5);
    EXPECT_DOUBLE_EQ(map.getFloatPtr("fs")[1], -2.25);
    EXPECT_EQ(map.size(), 7u);

    // Setting a key again replaces the entry, type included.
    map.setString("one", "text");
    EXPECT_EQ(map.dtype("one").id(), 262408u);
    map.remove("one");
    EXPECT_FALSE(map.has("one"));
    // Six is the seven entries from before less the removed one, so setting "one" a second time
    // did not add an eighth.
    EXPECT_EQ(map.size(), 6u);
}

TEST(PlexoOptionMap, ToStringListsKeysInOrderWithTypedValues)
{
    plexo::OptionMap map;
    const int64_t ints[] = {1, 2};
    map.setInt("c", ints, 2);
    map.setBool("a", true);
    map.setString("b", "say \"hi\"");
    map.setFloat("d", 2.0);
    map.setInt("e", 5);
    // The keys go in as c, a, b, d, e and come out sorted. Quotes inside a string are escaped, and
    // 2.0 keeps its decimal so that a float does not read like the integer 5.
    EXPECT_EQ(map.toString(), "{a: true, b: \"say \\\"hi\\\"\", c: [1, 2], d: 2.0, e: 5}");
    EXPECT_EQ(plexo::OptionMap().toString(), "{}");
}

TEST(PlexoOptionMap, MissingKeysAndWrongGettersAreInvalidArguments)
{
    plexo::OptionMap map;
    map.setString("s", "x");
    map.setInt("i", 1);
    // A null pointer is accepted here because the count is 0. The same pointer with a count of 2
    // is refused near the end of this test.
    map.setInt("empty", nullptr, 0);

    for (const char* missing : {"nothing", ""})
    {
        try
        {
            map.count(missing);
            // ADD_FAILURE records the failure without throwing, so the loop still goes on to the
            // next key.
            ADD_FAILURE() << "no error for " << missing;
        }
        catch (const vexa::InvalidArgument& e)
        {
            EXPECT_EQ(std::string(e.what()), std::string("Key not found: ") + missing);
        }
    }
    EXPECT_THROW(map.dtype("nothing"), vexa::InvalidArgument);
    EXPECT_THROW(map.remove("nothing"), vexa::InvalidArgument);
    EXPECT_THROW(map.getBool("nothing"), vexa::InvalidArgument);

    // A getter of another type names the key and both kinds.
    try
    {
        map.getInt("s");
        ADD_FAILURE() << "getInt read a string";
    }
    catch (const vexa::InvalidArgument& e)
    {
        const std::string text = e.what();
        // Searching for the parts leaves the rest of the wording free to change, unlike the
        // whole-message comparison for missing keys above.
        EXPECT_NE(text.find("'s'"), std::string::npos) << text;
        EXPECT_NE(text.find("string"), std::string::npos) << text;
        EXPECT_NE(text.find("integer"), std::string::npos) << text;
    }
    // Nothing is converted between kinds: the integer 1 is neither a float, a boolean nor a string
    // to these getters.
    EXPECT_THROW(map.getFloat("i"), vexa::InvalidArgument);
    EXPECT_THROW(map.getBool("i"), vexa::InvalidArgument);
    EXPECT_THROW(map.getString("i"), vexa::InvalidArgument);
    EXPECT_THROW(map.getFloatPtr("s"), vexa::InvalidArgument);
    // An empty array is a present key of the right type, but it has no first element for getInt to
    // return.
    EXPECT_THROW(map.getInt("empty"), vexa::InvalidArgument);
    EXPECT_THROW(map.setInt("bad", nullptr, 2), vexa::InvalidArgument);
    // The refused setInt must fail before it stores anything, so no half-made entry is left under
    // the key.
    EXPECT_FALSE(map.has("bad"));
}

// On/off options: absent is off, a boolean or an integer decides, anything else is refused.
TEST(PlexoOptionMap, FlagsTakeBooleansAndIntegers)
{
    plexo::OptionMap map;
    map.setBool("yes", true);
    map.setBool("no", false);
    map.setInt("one", 1);
    map.setInt("zero", 0);
    map.setInt("minus", -3);
    const int64_t values[] = {0, 1};
    map.setInt("array", values, 2);
    map.setInt("empty", values, 0);
    map.setString("text", "yes");
    map.setFloat("real", 1.0);
    struct Case
    {
        const char* key;
        const char* expected; // "on", "off", or the error
    };
    // For an integer entry the first element decides, and any nonzero value is on: -3 gives "on",
    // while the array {0, 1} gives "off" because it starts with 0. A float is refused even when it
    // is 1.0.
    const Case cases[] = {
        {"yes", "on"},
        {"no", "off"},
        {"one", "on"},
        {"zero", "off"},
        {"minus", "on"},
        {"array", "off"},
        {"absent", "off"},
        {"empty", "Option 'empty' is an empty integer array: it has no value for getInt"},
        {"text", "The option \"text\" takes true or false"},
        {"real", "The option \"real\" takes true or false"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.key);
        // Holds either the flag's result or the error text, so one comparison covers accepted and
        // refused options alike.
        std::string got;
        try
        {
            got = map.getFlag(c.key) ? "on" : "off";
        }
        catch (const vexa::InvalidArgument& e)
        {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(PlexoGeneralOptions, SelectKeepsUnscopedAndMatchingScopesMostSpecificWins)
{
    plexo::GeneralOptions options;
    options.setInt("level", 1);
    options.setInt("ORVEK:level", 2);
    options.setInt("OrvekPlugin:level", 3);
    options.setString("OrvekPlugin:mode", "plugin");
    options.setString("TIFF:mode", "other format");
    options.setBool("OTHER:flag", true);
    // The scope ends at the first colon, which leaves "a:b" as the key once ORVEK has been
    // selected.
    options.setString("ORVEK:a:b", "colon in key");

    const plexo::OptionMap both = options.select("ORVEK", "OrvekPlugin");
    EXPECT_EQ(both.getInt("level"), 2); // format scope over plug-in scope over unscoped
    EXPECT_EQ(both.getString("mode"), "plugin");
    EXPECT_EQ(both.getString("a:b"), "colon in key");
    EXPECT_FALSE(both.has("flag"));
    // The three keys are level, mode and a:b. The three "level" entries fold into one, and the
    // TIFF and OTHER entries are dropped because neither scope was asked for.
    EXPECT_EQ(both.size(), 3u);

    // With PNG as the format the ORVEK value 2 no longer applies, so the plug-in's 3 wins over the
    // unscoped 1.
    const plexo::OptionMap pluginOnly = options.select("PNG", "OrvekPlugin");
    EXPECT_EQ(pluginOnly.getInt("level"), 3);
    const plexo::OptionMap none = options.select("PNG", "PngPlugin");
    EXPECT_EQ(none.getInt("level"), 1);
    // Neither scope matches any entry, so the unscoped "level" is all that remains.
    EXPECT_EQ(none.size(), 1u);
    // The selection is a copy: changing the source afterwards leaves it alone.
    options.setInt("level", 9);
    EXPECT_EQ(none.getInt("level"), 1);
}

TEST(PlexoPluginVersion, ParsesOnlyMajorMinorPatch)
{
    struct Case
    {
        const char* text;
        bool valid;
        // Read for valid texts only; the loop moves on before it reaches them when a text must be
        // refused.
        int major, minor, patch;
    };
    // Exactly three runs of digits are accepted, with no sign, space or suffix. 2147483647 is the
    // largest 32-bit int, and one more must be refused rather than wrap to a negative number.
    const Case cases[] = {
        {"3.0.0", true, 3, 0, 0},
        {"10.20.30", true, 10, 20, 30},
        {"0.0.1", true, 0, 0, 1},
        {"2147483647.0.0", true, 2147483647, 0, 0},
        {"", false, 0, 0, 0},
        {"3", false, 0, 0, 0},
        {"3.0", false, 0, 0, 0},
        {"3.0.0.0", false, 0, 0, 0},
        {"3..0", false, 0, 0, 0},
        {".3.0", false, 0, 0, 0},
        {"3.0.", false, 0, 0, 0},
        {"-1.0.0", false, 0, 0, 0},
        {"+1.0.0", false, 0, 0, 0},
        {" 1.0.0", false, 0, 0, 0},
        {"1.0.0 ", false, 0, 0, 0},
        {"1.x.0", false, 0, 0, 0},
        {"1.0.0-beta", false, 0, 0, 0},
        {"2147483648.0.0", false, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        if (!c.valid)
        {
            EXPECT_THROW(plexo::PluginVersion{c.text}, vexa::InvalidArgument);
            continue;
        }
        const plexo::PluginVersion v(c.text);
        EXPECT_EQ(v.major(), c.major);
        EXPECT_EQ(v.minor(), c.minor);
        EXPECT_EQ(v.patch(), c.patch);
        // The round trip works on the exact text because none of the accepted cases has leading
        // zeros.
        EXPECT_EQ(v.toString(), c.text);
    }
}

TEST(PlexoVersioning, ReportsVersionShaAndCompatibility)
{
    // The expected numbers are written out, so a new framework version means changing them here,
    // in the string below and in the compatibility table.
    const plexo::VersionInfo v = plexo::Versioning::version();
    EXPECT_EQ(v.major, 1);
    EXPECT_EQ(v.minor, 12);
    EXPECT_EQ(v.patch, 0);
    EXPECT_EQ(plexo::Versioning::versionString(), "1.12.0");
    const std::string sha = plexo::Versioning::sha();
    EXPECT_EQ(sha.size(), 40u);
    // npos means no character falls outside the lowercase hexadecimal digits.
    EXPECT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos) << sha;
    EXPECT_TRUE(plexo::Versioning::checkCompatibility());

    struct Case
    {
        plexo::VersionInfo version;
        bool compatible;
    };
    // Against 1.12.0 a version fits when its major number is equal and its minor number is at most
    // 12. The patch number does not count unless it is negative: 1.12.99 passes, 1.13.0 and 1.5.-1
    // do not.
    const Case cases[] = {
        {{1, 12, 0}, true},  {{1, 0, 0}, true},   {{1, 12, 99}, true}, {{1, 13, 0}, false},
        {{2, 0, 0}, false},  {{0, 12, 0}, false}, {{1, -1, 0}, false}, {{1, 5, -1}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plexo::Versioning::checkCompatibility(c.version), c.compatible)
            << c.version.major << "." << c.version.minor << "." << c.version.patch;
}

TEST(PlexoLogger, KeepsTheLevelSetEvenOutsideTheNamedRange)
{
    // The level is shared by the whole process, so it is kept here and put back at the end;
    // otherwise later tests would run with the last value of the loop, 3.
    const vexa::LogLevel before = plexo::Logger::logLevel();
    for (int level : {0, 4, 6, 7, -1, 3})
    {
        plexo::Logger::init(static_cast<vexa::LogLevel>(level));
        // Comparing as int shows that the value comes back as it was given, neither clamped nor
        // replaced by a default.
        EXPECT_EQ(static_cast<int>(plexo::Logger::logLevel()), level);
    }
    plexo::Logger::init(before);
}

} // namespace
