# Read by ctest after the discovered tests. ctest's set_tests_properties
# passes over a name it knows no test of: a test renamed here or in its
# source would lose its place without a word (one that must run alone would
# run beside others). Each name is set through tests_properties, which fails
# the run on a name that is no test of its program. A program that was not
# built has no list of tests (its placeholder test fails the run anyway):
# the names of its folder are not checked.
function(tests_properties)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "PROPERTIES")
  foreach(name IN LISTS arg_UNPARSED_ARGUMENTS)
    # The program whose folder prefixes the name, the longest folder first
    # ("lid/core/" before a folder "lid/").
    set(list_of_name "")
    set(longest 0)
    foreach(folder list IN ZIP_LISTS phone_test_folders phone_test_lists)
      string(LENGTH "${folder}/" length)
      string(FIND "${name}" "${folder}/" at)
      if(at EQUAL 0 AND length GREATER longest)
        set(list_of_name ${list})
        set(longest ${length})
      endif()
    endforeach()
    if(list_of_name STREQUAL "")
      message(FATAL_ERROR "tests/serial_tests.cmake names \"${name}\", which is in no folder of tests")
    endif()
    if(DEFINED ${list_of_name})
      list(FIND ${list_of_name} "${name}" found)
      if(found EQUAL -1)
        message(FATAL_ERROR "tests/serial_tests.cmake names \"${name}\", which is no test: "
                            "renamed, or gone? Give its new name there.")
      endif()
    endif()
  endforeach()
  set_tests_properties(${arg_UNPARSED_ARGUMENTS} PROPERTIES ${arg_PROPERTIES})
endfunction()

# The flood tests load the machine for tens of seconds (and those of a call's
# far end judge a registration through the flood, which a loaded machine
# slows), and the streamed-sound test measures audio that a loaded machine
# delays, as does the synthesizer test, which measures the lengths of the
# tones it hears (and the forged ICMP reports' test judges renewals and a call
# through 20 s of them): each of them runs with no other test beside it.
set(alone
    "system/CallFlood.UnansweredInvitesEndAndARealCallStillRings"
    "system/ConnectionFloods.XmlSocketRequestsLeaveMemoryAndConnectionListsWhereTheyWere"
    "system/ConnectionFloods.TricklingConnectionsLeaveEveryServiceToAnotherHostAndEndInTime"
    "system/SoundStream.HeldByTheCallerThePhonePlaysTheStreamedWaveOnItsLoudspeaker"
    "system/LidAudio.SynthesizerProgramsSoundOnTheSpeaker"
    "system/FarEndFloods.ForksPastTheBoundStartNoDialogAndTheCallStillEndsCleanly"
    "system/FarEndFloods.ReliableForksDrawAPrackOnlyInTheDialogsKeptAndTheRegistrationRenews"
    "system/FarEndFloods.AnswersWithNewTagsAreAcknowledgedAndEndedBelowTheRegistration"
    "system/FarEndFloods.ReferWhileATransferIsUnderWayGets491AndSendsNothing"
    "system/SrvFailoverIcmp.ReportsQuotingTheStartThatThousandsOfAnswersToAStrangerShareFailNoneAndSlowNothing"
)
tests_properties(${alone} PROPERTIES RUN_SERIAL TRUE)

# The order of a run: without the timings of an earlier run (a fresh clone),
# ctest would take the tests as declared, and each test above would wait for
# every test running beside it to end while the cores idle. They go first,
# one after the other, on a quiet machine; then the longest of the others
# (their usual seconds under the sanitizers), so that none of them starts
# last and keeps the run going alone.
tests_properties(${alone} PROPERTIES COST 100000)
tests_properties("lid/core/PowerCut.EveryAnsweredChangeSurvivesAKillAtAnyMoment" PROPERTIES COST 106)
tests_properties("system/OwnExchangesFlood.EveryChallengeOfASlowRegistrarThatReachesThePhoneThroughALargeRequestFloodDrawsCredentials" PROPERTIES COST 78)
tests_properties("system/LidUpdate.TftpImageFillingTheRamdiskIsWrittenAndTheSettingsStopUsingItsTail" PROPERTIES COST 54)
tests_properties("system/LostDatagram.TheCallStaysUpWhenThePhonesFirstAckIsLost" PROPERTIES COST 53)
tests_properties("sip/agent/InviteRepeats.ARingingCallAnswersARepeatedInviteWithItsLastProvisionalAnswer" PROPERTIES COST 52)
tests_properties("system/ScreensDuringACall.EveryScreenKeepsTheCallsAudioAndReturnsToTheCall" PROPERTIES COST 52)
tests_properties("system/Challenges.NewRealmsWithLargeNoncesDrawFewInvitesAndTheRegistrationRenews" PROPERTIES COST 49)
tests_properties("system/BoardLamps.TheMessageLampAndABusyLampKeyShowWhatTheServerTells" PROPERTIES COST 49)
tests_properties("lid/media/display_fonts.the_generator_refuses_malformed_glyph_files" PROPERTIES COST 44)
tests_properties("system/StunThroughNat.AOneToOneNatIsAFullConeItsAddressIsPublishedAndItsBindingsOutliveTheLifetime" PROPERTIES COST 42)
tests_properties("sip/agent/InviteRepeats.HostsAtTheirShareFillingTheEndedCallsPushOutNoCallersRecord" PROPERTIES COST 40)
tests_properties("sip/agent/OwnRecords.ARegisterAndItsChallengeOutliveAFloodOfAStrangersLargeRequests" PROPERTIES COST 39)
tests_properties("system/SrtpCall.FarEndKeysWithAnyBytesCarryTheToneBothWays" PROPERTIES COST 39)
tests_properties("system/RefusedSettings.TheDisplaySaysWhatLidDidNotKeepAndARestartShowsTheSame" PROPERTIES COST 39)
tests_properties("sip/agent/StoreBudgets.AnAnsweredCallsRecordsFromItsRingingJoinItsRecordsInABoundedWalk" PROPERTIES COST 37)
tests_properties("sip/agent/InviteRepeats.AConfiguredProxysEndedCallsGiveWayToNoOtherHost" PROPERTIES COST 37)
tests_properties("system/WebPagesSystem.AnImportedPhoneBookFillsTheSettingsAndTheList" PROPERTIES COST 36)
tests_properties("system/BoardLamps.ACallRingsTheRingingLampUntilTheHandsetAnswersIt" PROPERTIES COST 36)
tests_properties("system/ScriptedDnsServer.OneSipMessagesRoutingAsksAtMostItsBoundOfQuestions" PROPERTIES COST 35)
tests_properties("system/WebPagesSystem.ScreenshotsOfTheMainPagesAtDesktopAndPhoneWidths" PROPERTIES COST 34)
tests_properties("system/RingingOverTlsByName.CallsLeftRingingThroughTheProxyLeaveALiveCallItsConnection" PROPERTIES COST 33)
tests_properties("system/WebPagesSystem.SettingsFilledInTheBrowserReachTheFlashAndShowAfterAReload" PROPERTIES COST 32)
tests_properties("system/CallFlood.CallersThroughTheProxyAllWaitWhileAnotherHostIsHeldToFour" PROPERTIES COST 32)
tests_properties("system/ScriptedDnsServer.TheSyslogClientFollowsAnAliasThatChangesItsTarget" PROPERTIES COST 30)
tests_properties("system/ScriptedDnsServer.NewAliasesInEveryAnswerEndEachSearchWithinItsBound" PROPERTIES COST 30)
tests_properties("system/Challenges.AByeChallengedWithNewRealmsEndsWithinTheBound" PROPERTIES COST 28)
tests_properties("system/WebPagesSystem.TheStatusPageShowsTheRegistrationKamailioGave" PROPERTIES COST 27)
tests_properties("system/WebPagesSystem.TheWebClientTrustsAServerOnlyThroughAnUploadedCa" PROPERTIES COST 27)
tests_properties("system/WebPagesSystem.AnUploadedCertificateAndKeyReplaceTheHttpsCertificate" PROPERTIES COST 27)
tests_properties("system/AddressChange.ACallOverTcpLivesThroughTheChangeAndItsHangUpReachesTheFarEnd" PROPERTIES COST 26)
tests_properties("sip/agent/DrawnByPeer.CallsThatRefersAskedForPushOutNoneOfThePhonesOwn" PROPERTIES COST 26)
tests_properties("system/RegistrarDnsFailure.ASilentServerTimesTheRegisterOutAndItIsTriedAgainOnceDnsWorks" PROPERTIES COST 26)
tests_properties("system/ShortGrant.AOneSecondGrantIsRefreshedAfterFifteenSecondsAndLapsesMeanwhile" PROPERTIES COST 26)
tests_properties("system/StunThroughNat.TwoStartsWithOneMacSendOtherTransactionIdsAndBranches" PROPERTIES COST 26)
tests_properties("system/CallsByKeys.HookOffDigitsEnterRingbackAnswerAndHookOn" PROPERTIES COST 25)
tests_properties("system/RefusedSettings.AWrongPasswordAtTheResetPromptWithTheMemoryFullEndsAtOnce" PROPERTIES COST 25)
tests_properties("system/SrtpCall.AFarEndKeyThePhoneCannotUseGivesNoMediaAndALogLine" PROPERTIES COST 25)
tests_properties("system/Challenges.AChallengeThatCrossesTheHangUpPlacesNoCall" PROPERTIES COST 25)
tests_properties("system/WebTraceFile.TracePcapDownloadedWhileCapturingOpensInTshark" PROPERTIES COST 25)
