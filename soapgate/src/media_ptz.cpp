// PTZ operations: the binding knows them, the device answers
// ActionNotSupported until the service is served.
#include "handler.h"

// Defines a handler for each listed operation, which ignores request and response and returns what
// NotSupported makes of it. The macro pastes prefix and name together: tptz and Stop give
// __tptz__Stop with _tptz__Stop and _tptz__StopResponse as its parameters.
#define SOAPGATE_PLACEHOLDER(pfx, op)                                                                 \
    int __##pfx##__##op(struct soap *soap, _##pfx##__##op *, _##pfx##__##op##Response *)              \
    {                                                                                                 \
        return NotSupported(soap, SOAPGATE_NOT_SUPPORTED);                                            \
    }

// An operation that gets a real handler must leave this list, as two definitions of one function
// clash. The lines need no semicolon, since each expands to a whole function.
SOAPGATE_PLACEHOLDER(tptz, GetConfigurations)
SOAPGATE_PLACEHOLDER(tptz, GetPresets)
SOAPGATE_PLACEHOLDER(tptz, SetPreset)
SOAPGATE_PLACEHOLDER(tptz, RemovePreset)
SOAPGATE_PLACEHOLDER(tptz, GotoPreset)
SOAPGATE_PLACEHOLDER(tptz, GetStatus)
SOAPGATE_PLACEHOLDER(tptz, GetConfiguration)
SOAPGATE_PLACEHOLDER(tptz, GetNodes)
SOAPGATE_PLACEHOLDER(tptz, GetNode)
SOAPGATE_PLACEHOLDER(tptz, SetConfiguration)
SOAPGATE_PLACEHOLDER(tptz, GetConfigurationOptions)
SOAPGATE_PLACEHOLDER(tptz, GotoHomePosition)
SOAPGATE_PLACEHOLDER(tptz, SetHomePosition)
SOAPGATE_PLACEHOLDER(tptz, ContinuousMove)
SOAPGATE_PLACEHOLDER(tptz, RelativeMove)
SOAPGATE_PLACEHOLDER(tptz, SendAuxiliaryCommand)
SOAPGATE_PLACEHOLDER(tptz, AbsoluteMove)
SOAPGATE_PLACEHOLDER(tptz, Stop)
SOAPGATE_PLACEHOLDER(tptz, StopRequest)
