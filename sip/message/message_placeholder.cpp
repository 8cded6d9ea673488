// The SIP message library's sources are added beside this file.
