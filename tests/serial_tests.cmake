# Read by ctest after the discovered tests. The flood tests load the machine
# for tens of seconds (and those of a call's far end judge a registration
# through the flood, which a loaded machine slows), and the streamed-sound
# test measures audio that a loaded machine delays, as does the synthesizer
# test, which measures the lengths of the tones it hears (and the forged ICMP
# reports' test judges renewals and a call through 20 s of them): each of them runs
# with no other test beside it.
set_tests_properties(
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
    PROPERTIES RUN_SERIAL TRUE)
