# Read by ctest after the lists of discovered tests (see COST in
# CMakeLists.txt): the longest of them, by their rough cost in seconds under
# the sanitizers.
set(tarnwick_long_tests
  MessageLine.RandomLinesArePassedOnOnlyWhenWrittenBackUnchanged 180
  KeylessFlood.AClientWithAKeyIsAnsweredWhateverOneAddressHoldsOpen 115
  RemoteFollowResume.AReaderThatPausesLongerThanTheStallLimitGetsEveryMessage 90
  JqLimits.WhatARunLetsGoIsNoLongerCounted 47
  Feed.EveryWayInTakesTheStatedLimitAndRefusesOneByteMoreWithItsHint 35
  FollowFixture.ALeaseWithoutRenewalLapsesAfterThirtySecondsAndRepeatsDoNotExtendIt 33
  SavedConnections.AHeldLockEndsTheWaitWithBusy 20
  Follow.FiniteReadThatLostMessagesReportsTheDropAndExitsOne 20
  ServiceInstall.LinksInThePoolDirectoryOrItsStateFailAFirstInstallThatRollsBackWhole 18)
list(LENGTH tarnwick_long_tests length)
math(EXPR last "${length} - 1")
foreach(at RANGE 0 ${last} 2)
  math(EXPR cost_at "${at} + 1")
  list(GET tarnwick_long_tests ${at} name)
  list(GET tarnwick_long_tests ${cost_at} cost)
  set_tests_properties(${name} PROPERTIES COST ${cost})
endforeach()

# Their time limits, where the usual 300 s is too close: under the
# sanitizers, on two slow cores shared with three other tests, the first
# has taken over ten minutes (in one process and one thread), the second
# over two; the third took a minute and a half alone on a loaded machine.
set_tests_properties(MessageLine.RandomLinesArePassedOnOnlyWhenWrittenBackUnchanged PROPERTIES TIMEOUT 1800)
set_tests_properties(JqLimits.WhatARunLetsGoIsNoLongerCounted PROPERTIES TIMEOUT 600)
set_tests_properties(RemoteFollowResume.AReaderThatPausesLongerThanTheStallLimitGetsEveryMessage PROPERTIES TIMEOUT 600)
