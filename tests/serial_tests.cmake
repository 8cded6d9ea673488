# Read by ctest after the discovered tests. The flood tests load the machine
# for tens of seconds (and those of a call's far end judge a registration
# through the flood, which a loaded machine slows), and the streamed-sound
# test measures audio that a loaded machine delays, as does the synthesizer
# test, which measures the lengths of the tones it hears (and the forged ICMP
# reports' test judges renewals and a call through 20 s of them): each of them runs
# with no other test beside it.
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
set_tests_properties(${alone} PROPERTIES RUN_SERIAL TRUE)

# The order of a run: without the timings of an earlier run (a fresh clone),
# ctest would take the tests as declared, and each test above would wait for
# every test running beside it to end while the cores idle. They go first,
# one after the other, on a quiet machine; then the longest of the others
# (their usual seconds under the sanitizers), so that none of them starts
# last and keeps the run going alone.
set_tests_properties(${alone} PROPERTIES COST 100000)
set_tests_properties("lid/core/PowerCut.EveryAnsweredChangeSurvivesAKillAtAnyMoment" PROPERTIES COST 106)
set_tests_properties("system/OwnExchangesFlood.EveryChallengeOfASlowRegistrarThatReachesThePhoneThroughALargeRequestFloodDrawsCredentials" PROPERTIES COST 78)
set_tests_properties("system/LidUpdate.TftpImageFillingTheRamdiskIsWrittenAndTheSettingsStopUsingItsTail" PROPERTIES COST 54)
set_tests_properties("system/LostDatagram.TheCallStaysUpWhenThePhonesFirstAckIsLost" PROPERTIES COST 53)
set_tests_properties("sip/agent/InviteRepeats.ARingingCallAnswersARepeatedInviteWithItsLastProvisionalAnswer" PROPERTIES COST 52)
set_tests_properties("system/ScreensDuringACall.EveryScreenKeepsTheCallsAudioAndReturnsToTheCall" PROPERTIES COST 52)
set_tests_properties("system/Challenges.NewRealmsWithLargeNoncesDrawFewInvitesAndTheRegistrationRenews" PROPERTIES COST 49)
set_tests_properties("system/BoardLamps.TheMessageLampAndABusyLampKeyShowWhatTheServerTells" PROPERTIES COST 49)
set_tests_properties("lid/media/display_fonts.the_generator_refuses_malformed_glyph_files" PROPERTIES COST 44)
set_tests_properties("system/StunThroughNat.AOneToOneNatIsAFullConeItsAddressIsPublishedAndItsBindingsOutliveTheLifetime" PROPERTIES COST 42)
set_tests_properties("sip/agent/InviteRepeats.HostsAtTheirShareFillingTheEndedCallsPushOutNoCallersRecord" PROPERTIES COST 40)
set_tests_properties("sip/agent/OwnRecords.ARegisterAndItsChallengeOutliveAFloodOfAStrangersLargeRequests" PROPERTIES COST 39)
set_tests_properties("system/SrtpCall.FarEndKeysWithAnyBytesCarryTheToneBothWays" PROPERTIES COST 39)
set_tests_properties("system/RefusedSettings.TheDisplaySaysWhatLidDidNotKeepAndARestartShowsTheSame" PROPERTIES COST 39)
set_tests_properties("sip/agent/StoreBudgets.AnAnsweredCallsRecordsFromItsRingingJoinItsRecordsInABoundedWalk" PROPERTIES COST 37)
set_tests_properties("sip/agent/InviteRepeats.AConfiguredProxysEndedCallsGiveWayToNoOtherHost" PROPERTIES COST 37)
set_tests_properties("system/WebPagesSystem.AnImportedPhoneBookFillsTheSettingsAndTheList" PROPERTIES COST 36)
set_tests_properties("system/BoardLamps.ACallRingsTheRingingLampUntilTheHandsetAnswersIt" PROPERTIES COST 36)
set_tests_properties("system/ScriptedDnsServer.OneSipMessagesRoutingAsksAtMostItsBoundOfQuestions" PROPERTIES COST 35)
set_tests_properties("system/WebPagesSystem.ScreenshotsOfTheMainPagesAtDesktopAndPhoneWidths" PROPERTIES COST 34)
set_tests_properties("system/RingingOverTlsByName.CallsLeftRingingThroughTheProxyLeaveALiveCallItsConnection" PROPERTIES COST 33)
set_tests_properties("system/WebPagesSystem.SettingsFilledInTheBrowserReachTheFlashAndShowAfterAReload" PROPERTIES COST 32)
set_tests_properties("system/CallFlood.CallersThroughTheProxyAllWaitWhileAnotherHostIsHeldToFour" PROPERTIES COST 32)
set_tests_properties("system/ScriptedDnsServer.TheSyslogClientFollowsAnAliasThatChangesItsTarget" PROPERTIES COST 30)
set_tests_properties("system/ScriptedDnsServer.NewAliasesInEveryAnswerEndEachSearchWithinItsBound" PROPERTIES COST 30)
set_tests_properties("system/Challenges.AByeChallengedWithNewRealmsEndsWithinTheBound" PROPERTIES COST 28)
set_tests_properties("system/WebPagesSystem.TheStatusPageShowsTheRegistrationKamailioGave" PROPERTIES COST 27)
set_tests_properties("system/WebPagesSystem.TheWebClientTrustsAServerOnlyThroughAnUploadedCa" PROPERTIES COST 27)
set_tests_properties("system/WebPagesSystem.AnUploadedCertificateAndKeyReplaceTheHttpsCertificate" PROPERTIES COST 27)
set_tests_properties("system/AddressChange.ACallOverTcpLivesThroughTheChangeAndItsHangUpReachesTheFarEnd" PROPERTIES COST 26)
set_tests_properties("sip/agent/DrawnByPeer.CallsThatRefersAskedForPushOutNoneOfThePhonesOwn" PROPERTIES COST 26)
set_tests_properties("system/RegistrarDnsFailure.ASilentServerTimesTheRegisterOutAndItIsTriedAgainOnceDnsWorks" PROPERTIES COST 26)
set_tests_properties("system/ShortGrant.AOneSecondGrantIsRefreshedAfterFifteenSecondsAndLapsesMeanwhile" PROPERTIES COST 26)
set_tests_properties("system/StunThroughNat.TwoStartsWithOneMacSendOtherTransactionIdsAndBranches" PROPERTIES COST 26)
set_tests_properties("system/CallsByKeys.HookOffDigitsEnterRingbackAnswerAndHookOn" PROPERTIES COST 25)
set_tests_properties("system/SrtpCall.AFarEndKeyThePhoneCannotUseGivesNoMediaAndALogLine" PROPERTIES COST 25)
set_tests_properties("system/Challenges.AChallengeThatCrossesTheHangUpPlacesNoCall" PROPERTIES COST 25)
set_tests_properties("system/WebTraceFile.TracePcapDownloadedWhileCapturingOpensInTshark" PROPERTIES COST 25)
