#pragma once
// The plug-in's identity, told by both plug-in objects and both writers.

constexpr const char* kOrvekPluginName = "OrvekPlugin";
constexpr const char* kOrvekPluginVersion = "3.0.0";
constexpr const char* kOrvekFormat = "ORVEK";
constexpr const char* kOrvekExtension = "orvek";
