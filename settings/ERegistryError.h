#pragma once

#include <stdexcept>
#include <string>

// A settings value that could not be read or stored. The message names the key.
class ERegistryError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
