# The public half of the project's update-signing key pair (minisign, key id 977BAAD88CCAF948):
# Base64 of the two-line public-key file. The secret half is kept off the repository; every
# update package must be signed with it.
set(QUILLET_UPDATE_PUBKEY_DEFAULT
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTc3QkFBRDg4Q0NBRjk0OApSV1JJK2NxTTJLcDdsMjJ1UFNvY2JLanlLNHN2ZFpvYzUvYTlkSEF1ak9HcUdxeW9jbnRxYWltNwo=")
