/*
 * The certificate and key library interface used by the operations.
 *
 * A C-callable API: object handles are positive integers, every call returns
 * a status (0 is success, negative values are the error codes below).
 * Implemented on OpenSSL 3 libcrypto; key sets are PKCS #15 key files.
 */
#ifndef CRYPTO_CRYPT_API_H
#define CRYPTO_CRYPT_API_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int CRYPT_HANDLE;
typedef int CRYPT_CONTEXT;
typedef int CRYPT_CERTIFICATE;
typedef int CRYPT_KEYSET;
typedef int CRYPT_USER;

typedef int CRYPT_ALGO_TYPE;
typedef int CRYPT_ATTRIBUTE_TYPE;
typedef int CRYPT_CERTTYPE_TYPE;
typedef int CRYPT_CERTFORMAT_TYPE;
typedef int CRYPT_KEYSET_TYPE;
typedef int CRYPT_KEYOPT_TYPE;
typedef int CRYPT_KEYID_TYPE;

/* Owner / user argument meaning "none". */
#define CRYPT_UNUSED (-11)
/* A handle value that names no object. */
#define CRYPT_ERROR (-1)

/* Status codes. */
enum {
    CRYPT_OK = 0,
    CRYPT_ERROR_PARAM1 = -1,
    CRYPT_ERROR_PARAM2 = -2,
    CRYPT_ERROR_PARAM3 = -3,
    CRYPT_ERROR_PARAM4 = -4,
    CRYPT_ERROR_PARAM5 = -5,
    CRYPT_ERROR_PARAM6 = -6,
    CRYPT_ERROR_PARAM7 = -7,
    CRYPT_ERROR_MEMORY = -10,
    CRYPT_ERROR_NOTINITED = -11,
    CRYPT_ERROR_INITED = -12,
    CRYPT_ERROR_NOSECURE = -13,
    CRYPT_ERROR_RANDOM = -14,
    CRYPT_ERROR_FAILED = -15,
    CRYPT_ERROR_INTERNAL = -16,
    CRYPT_ERROR_NOTAVAIL = -20,
    CRYPT_ERROR_PERMISSION = -21,
    CRYPT_ERROR_WRONGKEY = -22,
    CRYPT_ERROR_INCOMPLETE = -23,
    CRYPT_ERROR_COMPLETE = -24,
    CRYPT_ERROR_TIMEOUT = -25,
    CRYPT_ERROR_INVALID = -26,
    CRYPT_ERROR_SIGNALLED = -27,
    CRYPT_ERROR_OVERFLOW = -30,
    CRYPT_ERROR_UNDERFLOW = -31,
    CRYPT_ERROR_BADDATA = -32,
    CRYPT_ERROR_SIGNATURE = -33,
    CRYPT_ERROR_OPEN = -40,
    CRYPT_ERROR_READ = -41,
    CRYPT_ERROR_WRITE = -42,
    CRYPT_ERROR_NOTFOUND = -43,
    CRYPT_ERROR_DUPLICATE = -44
};

/* Algorithms. */
enum { CRYPT_ALGO_NONE = 0, CRYPT_ALGO_3DES = 2, CRYPT_ALGO_RSA = 101 };

/* Object types. */
enum { CRYPT_CERTTYPE_NONE = 0, CRYPT_CERTTYPE_CERTIFICATE = 1, CRYPT_CERTTYPE_CERTREQUEST = 4 };
enum { CRYPT_KEYSET_NONE = 0, CRYPT_KEYSET_FILE = 1 };
enum { CRYPT_KEYOPT_NONE = 0, CRYPT_KEYOPT_READONLY = 1, CRYPT_KEYOPT_CREATE = 2 };
enum { CRYPT_KEYID_NONE = 0, CRYPT_KEYID_NAME = 1 };
enum {
    CRYPT_CERTFORMAT_NONE = 0,
    CRYPT_CERTFORMAT_CERTIFICATE = 1,      /* DER */
    CRYPT_CERTFORMAT_TEXT_CERTIFICATE = 3  /* base64 with BEGIN / END lines, CR LF */
};

/* Key usage flags (X.509 bit n is 1 << n). */
enum {
    CRYPT_KEYUSAGE_NONE = 0x000,
    CRYPT_KEYUSAGE_DIGITALSIGNATURE = 0x001,
    CRYPT_KEYUSAGE_NONREPUDIATION = 0x002,
    CRYPT_KEYUSAGE_KEYENCIPHERMENT = 0x004,
    CRYPT_KEYUSAGE_DATAENCIPHERMENT = 0x008,
    CRYPT_KEYUSAGE_KEYAGREEMENT = 0x010,
    CRYPT_KEYUSAGE_KEYCERTSIGN = 0x020,
    CRYPT_KEYUSAGE_CRLSIGN = 0x040,
    CRYPT_KEYUSAGE_ENCIPHERONLY = 0x080,
    CRYPT_KEYUSAGE_DECIPHERONLY = 0x100
};

/* Attributes. */
enum {
    /* Context attributes. */
    CRYPT_CTXINFO_ALGO = 1001,          /* read: the context's algorithm */
    CRYPT_CTXINFO_KEYSIZE = 1004,       /* read: key size in bytes */
    CRYPT_CTXINFO_LABEL = 1016,
    /* Public key components of an RSA context, unsigned big-endian without
       leading zero bytes (read only). */
    CRYPT_CTXINFO_RSA_MODULUS = 1090,
    CRYPT_CTXINFO_RSA_EXPONENT = 1091,

    /* Certificate attributes. */
    CRYPT_CERTINFO_SELFSIGNED = 2001,
    CRYPT_CERTINFO_FINGERPRINT_MD5 = 2005,
    CRYPT_CERTINFO_FINGERPRINT_SHA = 2006,
    CRYPT_CERTINFO_CERTTYPE = 2010,     /* read: CRYPT_CERTTYPE_* */
    CRYPT_CERTINFO_SERIALNUMBER = 2015,
    CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO = 2016,
    CRYPT_CERTINFO_ISSUERNAME = 2019,
    CRYPT_CERTINFO_VALIDFROM = 2020,
    CRYPT_CERTINFO_VALIDTO = 2021,
    CRYPT_CERTINFO_SUBJECTNAME = 2022,
    CRYPT_CERTINFO_CERTREQUEST = 2025,

    CRYPT_CERTINFO_COUNTRYNAME = 2100,
    CRYPT_CERTINFO_STATEORPROVINCENAME = 2101,
    CRYPT_CERTINFO_LOCALITYNAME = 2102,
    CRYPT_CERTINFO_ORGANIZATIONNAME = 2103,
    CRYPT_CERTINFO_ORGANIZATIONALUNITNAME = 2104,
    CRYPT_CERTINFO_COMMONNAME = 2105,
    CRYPT_CERTINFO_RFC822NAME = 2108,
    CRYPT_CERTINFO_EMAIL = CRYPT_CERTINFO_RFC822NAME,

    CRYPT_CERTINFO_KEYUSAGE = 2233,
    CRYPT_CERTINFO_CA = 2240
};

int cryptInit(void);
int cryptEnd(void);

int cryptCreateContext(CRYPT_CONTEXT *context, CRYPT_USER user, CRYPT_ALGO_TYPE algo);
int cryptDestroyContext(CRYPT_CONTEXT context);
int cryptGenerateKey(CRYPT_CONTEXT context);

int cryptSetAttribute(CRYPT_HANDLE object, CRYPT_ATTRIBUTE_TYPE attribute, int value);
int cryptGetAttribute(CRYPT_HANDLE object, CRYPT_ATTRIBUTE_TYPE attribute, int *value);
int cryptSetAttributeString(CRYPT_HANDLE object, CRYPT_ATTRIBUTE_TYPE attribute,
                            const void *value, int valueLength);
/* value may be NULL to ask for the length only. */
int cryptGetAttributeString(CRYPT_HANDLE object, CRYPT_ATTRIBUTE_TYPE attribute,
                            void *value, int *valueLength);

int cryptCreateCert(CRYPT_CERTIFICATE *certificate, CRYPT_USER user,
                    CRYPT_CERTTYPE_TYPE certType);
int cryptDestroyCert(CRYPT_CERTIFICATE certificate);
int cryptSignCert(CRYPT_CERTIFICATE certificate, CRYPT_CONTEXT signContext);
/* certObject may be NULL to ask for the length only. */
int cryptExportCert(void *certObject, int certObjectMaxLength, int *certObjectLength,
                    CRYPT_CERTFORMAT_TYPE certFormatType, CRYPT_CERTIFICATE certificate);
int cryptImportCert(const void *certObject, int certObjectLength, CRYPT_USER user,
                    CRYPT_CERTIFICATE *certificate);

int cryptKeysetOpen(CRYPT_KEYSET *keyset, CRYPT_USER user, CRYPT_KEYSET_TYPE keysetType,
                    const char *name, CRYPT_KEYOPT_TYPE options);
int cryptKeysetClose(CRYPT_KEYSET keyset);
int cryptAddPrivateKey(CRYPT_KEYSET keyset, CRYPT_HANDLE cryptKey, const char *password);
int cryptAddPublicKey(CRYPT_KEYSET keyset, CRYPT_CERTIFICATE certificate);
int cryptGetPrivateKey(CRYPT_KEYSET keyset, CRYPT_CONTEXT *cryptContext,
                       CRYPT_KEYID_TYPE keyIDtype, const void *keyID, const char *password);

#ifdef __cplusplus
}
#endif

#endif
