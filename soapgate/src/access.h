// Who may call what: the ONVIF default access policy over every operation
// the dispatcher serves, checked once per request before its handler runs.
#ifndef SOAPGATE_ACCESS_H
#define SOAPGATE_ACCESS_H

struct soap;

// The access classes of the ONVIF default policy.
enum SoapAccessClass {
    SOAP_PRE_AUTH = 0,       // what a client needs before it can log in: anyone
    SOAP_READ_SYSTEM,        // User and above
    SOAP_READ_MEDIA,         // User and above
    SOAP_ACTUATE,            // Operator and above
    SOAP_READ_SYSTEM_SECRET, // Administrator only
    SOAP_WRITE_SYSTEM,       // Administrator only
    SOAP_UNRECOVERABLE,      // Administrator only
    SOAP_NOT_OFFERED,        // answered ActionNotSupported, to anyone alike
};

typedef struct SoapOperation {
    const char *pszTag; // qualified name, as the dispatcher matches it
    int nClass;         // SoapAccessClass
} SoapOperation;

// Every operation of the dispatcher with its class; ended by a null tag.
extern const SoapOperation g_aSoapOperations[];

// The USERS level (0 Administrator, 1 Operator, 2 User) an account needs at
// least for the class; -1 for PRE_AUTH and NOT_OFFERED (no account needed).
int SoapAccessLevel(int nClass);

// The class of the operation named pszTag (a Body element's tag, matched with
// the context's namespace table); -1 for a tag that is not listed.
int SoapAccessClassOf(struct soap *soap, const char *pszTag);

// Whether the request the context is at names a listed operation (its first
// Body element is peeked). What is not listed never reaches a handler: it is
// answered with SoapNotOffered, whoever asks.
int SoapAccessListed(struct soap *soap);
// Fills the Receiver fault ter:ActionNotSupported of an operation the device
// does not offer; returns its status.
int SoapNotOffered(struct soap *soap);

// The policy for the request whose Body the context is at (its first element
// is peeked): 0 go on to the dispatcher; else the status to answer with, the
// fault ter:NotAuthorized filled. Nothing is checked while NeedAuth is 0.
int SoapAccessCheck(struct soap *soap);

#endif
